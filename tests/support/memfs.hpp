// memfs: a scriptable in-memory bottom layer for unit tests.
//
// Registered with the host as the layer "memfs" (memfs::register_layer()).
// A MemFs object holds one small tree and everything a test scripts or
// inspects; the layer's handle carries it in handle->data.
//
// Tree
//   The root of the tree stands for the connection's connect path. A path
//   handed to the layer is relative to the layer's current directory (the
//   root until chdir moves it; or, for the *at operations, relative to the
//   directory whose descriptor dirfsp holds, when dirfsp is not the
//   connection's cwd_fsp) or absolute, starting with the connect path.
//   Other absolute paths do not exist (ENOENT). "." and ".." work;
//   symlinks are followed in every component but the last, and in the last
//   too by stat, openat, chdir, realpath and the xattr calls.
//
//     MemFs fs;
//     fs.add_dir("a/b");                     // parents are made as needed
//     fs.add_file("a/b/f", "contents");
//     fs.add_symlink("a/l", "b/f");
//     fs.set_xattr("a/b/f", "user.x", std::string("v\0w", 3));
//     fs.add_snapshot("a/b", "s1", "1700000000.5");  // a/b/.snap/s1 with
//                                            // ceph.snap.btime = those bytes
//     fs.set_mode("a/b/.snap", 0);           // owner, group, mode as the
//     fs.set_owner("a/b", 0, 0);             // access check sees them
//
//   Directory entries come back in insertion order, "." and ".." first, so
//   a test decides the order in which the host's directory reader yields
//   them. New nodes belong to MemFs::kUid / MemFs::kGid (also the identity
//   the fixtures act as); directories get mode 0755, files 0644.
//
// Call log
//   Every call that reaches the layer is appended to calls() as a Call:
//   the operation name as in vfs_ops.def ("stat", "getxattr", ...), its
//   path records (record pointer, base_name, twrp and flags at the time of
//   the call; two for renameat, symlinkat and linkat, in argument order),
//   and the other arguments as text in args (e.g. args["name"],
//   args["size"], args["mode"] in octal, args["flags"], args["dirfsp"] as
//   memfs::ptr_text(pointer)). calls(op) filters by operation, count(op)
//   counts, clear_calls() forgets.
//
// Scripting and failures
//   A Rule makes a matching call fail (or return a scripted value) instead
//   of doing its work: it matches an operation, optionally only calls whose
//   first path record's base_name equals a given text, and fires always,
//   once (the first matching call), or on the Nth matching call from now.
//   When it fires the call sets errno to err and returns ret (int and
//   signed-size operations), NULL (pointer results), (uint64_t)ret
//   (disk_free) or status (NTSTATUS results; when not set,
//   map_nt_error_from_unix(err)). Helpers:
//     fs.fail("getxattr", ENODATA);                          // always
//     fs.fail("openat", EACCES, memfs::When::once());
//     fs.fail("stat", EIO, memfs::When::nth(3));
//     fs.fail("stat", ENOENT, memfs::When::always(), "a/b/.snap");
//     fs.script("getxattr", 7, 0);                           // returns 7
//     fs.script_status("get_nt_acl_at", NT_STATUS_ACCESS_DENIED);
//   Every matching rule counts each call (so When::nth counts calls another
//   rule answered too); the first rule due, in the order added, answers.
//   fired() tells how often one answered.
//   clear_rules() removes them all.
//
// Values
//   set_disk_free(bsize, dfree, dsize) sets what disk_free reports (64-bit);
//   set_quota(q) what get_quota copies out.
//
// Operations implemented: connect, disconnect, disk_free, get_quota,
// fdopendir, readdir, closedir, mkdirat, openat (a small descriptor number,
// tracked), close, pread, pwrite, renameat, stat, fstat, lstat, unlinkat
// (AT_REMOVEDIR), chmod, chdir, ntimes, symlinkat, readlinkat, linkat,
// mknodat, realpath (connect path + path), chflags, get_real_filename
// (case-insensitive), get_nt_acl_at (make_sd_from_stat), getxattr (ERANGE
// when the value does not fit, ENODATA when missing, size 0 gives the
// length), getxattrat_send / getxattrat_recv (read at send, handed over at
// recv), listxattr, setxattr (XATTR_CREATE / XATTR_REPLACE),
// removexattr. Every other member is empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kolvar/vfs.h>

namespace memfs {

// The layer's table, registered as "memfs" by register_layer() (idempotent).
extern const vfs_fn_pointers fns;
void register_layer();

// The text a Call uses for a pointer argument.
std::string ptr_text(const void *p);

struct PathArg {
	const smb_filename *record = nullptr;
	std::string base_name;
	NTTIME twrp = 0;
	uint32_t flags = 0;
};

struct Call {
	std::string op;
	std::vector<PathArg> paths;
	std::map<std::string, std::string> args;

	// The first path record's fields, for the common single-path case.
	const std::string &base_name() const;
	NTTIME twrp() const;
	const smb_filename *record() const;
};

struct When {
	enum Kind { Always, Once, Nth } kind = Always;
	unsigned long n = 1;
	static When always() { return {Always, 1}; }
	static When once() { return {Once, 1}; }
	static When nth(unsigned long n) { return {Nth, n}; }
};

struct Rule {
	std::string op;
	std::optional<std::string> path; // match only this first base_name
	When when;
	long long ret = -1;
	int err = 0;
	std::optional<NTSTATUS> status;
	unsigned long seen = 0;  // matching calls so far
	unsigned long fired = 0; // times it fired
};

struct Node;

class MemFs {
public:
	static constexpr uid_t kUid = 1000;
	static constexpr gid_t kGid = 1000;

	MemFs();
	~MemFs();
	MemFs(const MemFs &) = delete;
	MemFs &operator=(const MemFs &) = delete;

	// Tree building; paths relative to the root, parents made as needed.
	void add_dir(std::string_view path, mode_t mode = 0755);
	void add_file(std::string_view path, std::string_view contents = {},
		      mode_t mode = 0644);
	void add_symlink(std::string_view path, std::string_view target);
	void set_xattr(std::string_view path, std::string_view name,
		       std::string_view value);
	void remove_xattr(std::string_view path, std::string_view name);
	// dir/<snapdir>/name, a directory whose ceph.snap.btime holds btime.
	void add_snapshot(std::string_view dir, std::string_view name,
			  std::string_view btime, std::string_view snapdir = ".snap");
	// A snapshot entry without a birth-time attribute.
	void add_snapshot_without_btime(std::string_view dir, std::string_view name,
					std::string_view snapdir = ".snap");
	void set_mode(std::string_view path, mode_t mode);
	void set_owner(std::string_view path, uid_t uid, gid_t gid);

	// Tree inspection (no symlink following in the last component).
	bool exists(std::string_view path) const;
	std::optional<std::string> contents(std::string_view path) const;
	std::optional<std::string> xattr(std::string_view path, std::string_view name) const;
	std::optional<mode_t> mode(std::string_view path) const; // with file type bits
	std::vector<std::string> list(std::string_view dir) const; // without "." and ".."
	// The current directory as a path from the root ("" for the root).
	std::string cwd() const;
	// Descriptors handed out and not yet closed.
	size_t open_fds() const;

	// Call log.
	const std::vector<Call> &calls() const { return calls_; }
	std::vector<Call> calls(std::string_view op) const;
	size_t count(std::string_view op) const;
	void clear_calls() { calls_.clear(); }

	// Rules; each returns the rule's index for fired().
	size_t add_rule(Rule r);
	size_t fail(std::string_view op, int err, When when = When::always(),
		    std::optional<std::string> path = std::nullopt);
	size_t script(std::string_view op, long long ret, int err,
		      When when = When::always(),
		      std::optional<std::string> path = std::nullopt);
	size_t script_status(std::string_view op, NTSTATUS status,
			     When when = When::always(),
			     std::optional<std::string> path = std::nullopt);
	unsigned long fired(size_t rule) const { return rules_.at(rule).fired; }
	void clear_rules() { rules_.clear(); }

	void set_disk_free(uint64_t bsize, uint64_t dfree, uint64_t dsize);
	void set_quota(const SMB_DISK_QUOTA &q) { quota_ = q; }

	// Used by the layer's operations.
	struct Impl;
	Impl &impl() { return *impl_; }
	std::vector<Call> &log() { return calls_; }
	std::vector<Rule> &rules() { return rules_; }
	uint64_t bsize_ = 1024, dfree_ = 1000, dsize_ = 2000;
	SMB_DISK_QUOTA quota_ {};

private:
	std::unique_ptr<Impl> impl_;
	std::vector<Call> calls_;
	std::vector<Rule> rules_;
};

// A connection made by the next kolvar::Connection::open whose chain holds
// memfs uses this tree instead of a fresh one of its own. Cleared by that
// connect; pass nullptr to clear it by hand.
void attach_next(MemFs *fs);

// The MemFs behind a memfs handle.
MemFs &of(const vfs_handle_struct *handle);

} // namespace memfs
