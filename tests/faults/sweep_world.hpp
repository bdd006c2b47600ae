// The ground both fault sweeps stand on: every operation of orvane's table,
// the roads each one takes, and one call of an operation on a fresh memfs
// tree, with everything a sweep checks afterwards.
//
// The tree (connect path /srv/a):
//   a/b/f "live f" (user.x "live"), a/b/l -> f
//   a/b/.snap/e0 .. e9   birth times before kSnapSecs (no match)
//   a/b/.snap/s1         birth second kSnapSecs: f "s1 f" (user.x "s1"), l -> f-in-s1
//   a/.snap/sa           birth second kSnapSecs too: b/f "sa f"
// So a stamped a/b/f resolves to a/b/.snap/s1/f through its parent, a
// stamped a/b to a/b/.snap/s1 through its own snapshot directory, and, when
// that first attempt fails, to a/.snap/sa/b through the parent.
#pragma once

// First: the module header chooses the debug class of what it includes.
extern "C" {
#include "orvane_private.h"
}

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <kolvar/log_capture.hpp>

#include "chain.hpp"

namespace faults {

inline constexpr time_t kSnapSecs = 1700000000;

enum class Road {
	Live,        // no stamp
	File,        // previous version of a/b/f (a/b/l for the link reads)
	Dir,         // previous version of a/b
	EnumDir,     // previous versions of a/b, with labels
	EnumDirCount,
	EnumFile,    // previous versions of a/b/f, with labels
	EnumFileCount,
};
const char *road_name(Road r);

enum class Kind {
	Guard,     // refuses a stamped change, forwards the rest
	Redirect,  // orvane_gmt_convert: own snapshot directory, then the parent's
	DirOnly,   // orvane_gmt_convert_dir alone (chdir, get_real_filename)
	Enum,      // get_shadow_copy_data
	Async,     // the host's stock not-implemented pair
};

enum class Result { Int, Size, Ptr, U64, Status };

// What one call reported. rc: the result (a pointer as 0 / 1, the all-bits
// value of disk_free as -1, a status as itself); err: errno right after
// the call; data: what the call produced, as text; volumes: num_volumes of
// an enumeration (kVolumesUntouched when not written).
struct Outcome {
	bool failed = false;
	long long rc = 0;
	int err = 0;
	std::string data;
	long long volumes = 0;
	bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Outcome &o);

inline constexpr long long kVolumesUntouched = 777;

class Ctx;

struct Op {
	const char *name;
	Kind kind;
	Result result;
	std::function<Outcome(Ctx &)> invoke;
	// The errors that the allocation fault may surface as: ENOMEM for all,
	// and NT_STATUS_NO_MEMORY for the status result.
	bool is_failure_of(const Outcome &o, int err) const;
	std::vector<Road> roads() const;
};
void PrintTo(const Op &op, std::ostream *os);

// Every operation of the table, in the table's order.
const std::vector<Op> &operations();

// Everything a sweep looks at after one call.
struct CallRun {
	Outcome out;
	bool fault_fired = false;
	long long leaked = 0;        // allocations alive after the call that were not before
	size_t open_fds = 0;         // memfs descriptors left open
	std::string record_damage;   // how the caller's records came back changed, if they did
	std::vector<memfs::Call> calls;
	std::vector<kolvar::log::Record> logs;
	bool called(const std::string &op, const std::string &base_name) const;
	bool logged(const std::string &text) const;
};

// One call of op on road, on a fresh tree. fail_nth arms the allocation
// fault for the call itself (0: none); rules scripts memfs before it.
CallRun run_op(const Op &op, Road road, unsigned long fail_nth,
	   const std::function<void(memfs::MemFs &)> &rules = {});

// The state of one call: its chain, the records it hands in, and the
// fault armed around the call only.
class Ctx {
public:
	Ctx(memfs::Chain &chain, Road road, unsigned long fail_nth);
	~Ctx();
	Ctx(const Ctx &) = delete;
	Ctx &operator=(const Ctx &) = delete;

	Road road() const { return road_; }
	memfs::Chain &chain() { return chain_; }
	vfs_handle_struct *top() { return chain_.top(); }
	MEM_CTX *out() { return out_; }

	// The road's stamp, and its object (link: the symlink for the file road).
	NTTIME twrp() const;
	std::string path(bool link = false) const;
	// A record on out() whose state is checked after the call.
	smb_filename *fname(const std::string &path, NTTIME twrp);
	smb_filename *road_fname(bool link = false) { return fname(path(link), twrp()); }
	// A file record on out() for path.
	files_struct *fsp(const std::string &path, bool is_dir);

	// Runs the call with the fault armed; errno is saved as it left it.
	template <typename F> auto call(F &&f)
	{
		begin();
		auto r = f();
		end();
		return r;
	}
	int err() const { return err_; }
	// stat and lstat may fill st of their record on success.
	void allow_st_change() { st_may_change_ = true; }

	// After the call's own outputs are released: what the call left.
	void finish(CallRun &run, bool succeeded);

private:
	void begin();
	void end();

	struct Kept {
		smb_filename *rec;
		char *base_name;
		std::string text;
		NTTIME twrp;
		struct stat st;
	};
	memfs::Chain &chain_;
	Road road_;
	unsigned long fail_nth_;
	MEM_CTX *out_ = nullptr;
	std::vector<Kept> kept_;
	size_t live_before_ = 0;
	size_t live_after_ = 0;
	bool fired_ = false;
	int err_ = 0;
	bool st_may_change_ = false;
};

} // namespace faults
