// What the fault tests need around a sandbox cluster of several daemons
// (scripts/test-faults starts one): its daemons, signals to them, the
// cluster's own view, and previous-version reads and listings through a
// connection's chain.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kolvar/connection.hpp>

#include "share_site.hpp"

namespace faults {

using security::Road;
using security::Site;

// The daemons of kind ("osd", "mds", "mgr") the sandbox started, by name
// ("mds.a"), and how many.
std::vector<std::string> daemons(const std::string &kind);
int started(const std::string &kind);
// Why a test needing osds OSDs, ranks active MDS ranks, standbys standby
// MDS and (with_mgr) a manager cannot run here; empty when it can.
std::string missing(int osds, int ranks, int standbys, bool with_mgr);
// Skips the test (it must be used in the test's own body) unless missing()
// is empty.
#define REQUIRE_CLUSTER(osds, ranks, standbys, with_mgr)                         \
	do {                                                                     \
		std::string why_ = ::faults::missing(osds, ranks, standbys, with_mgr); \
		if (!why_.empty())                                               \
			GTEST_SKIP() << why_;                                    \
	} while (0)

// scripts/ceph-sandbox signal/revive on the sandbox; throws on failure.
void signal(const std::string &daemon, const std::string &sig);
void revive(const std::string &daemon);

// The cluster command line as administrator; its output. Throws when it fails.
std::string ceph(const std::string &args);
// The MDS daemon holding an active rank ("a", "b", ...), empty if none.
std::string rank_holder(int rank);
// Number of standby MDS daemons.
int standbys();

// Polls done() every 200 ms until it holds or limit passes; whether it held.
bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit);

// A connection to the site's share whose bottom layer waits at most secs
// for the cluster ("ceph:timeout", "posix:timeout").
std::unique_ptr<kolvar::Connection> connect_with_timeout(Site &site, int secs);

// Reads a file, or lists the previous-version labels of a path (sorted),
// through c's chain; nothing on failure, with errno in *err.
std::optional<std::string> read(Site &site, kolvar::Connection &c, const std::string &path,
				NTTIME twrp, int *err);
std::optional<std::vector<std::string>> labels(Site &site, kolvar::Connection &c,
					       const std::string &path, bool is_dir, int *err);

// A file opened for writing through c's chain, closed when it goes; err is
// the open's errno, 0 when it opened.
struct Writer {
	Writer(Site &site, kolvar::Connection &c, const std::string &path, int flags) : c_(c)
	{
		fsp.conn = c.conn();
		fsp.fsp_name = site.fname(path);
		fsp.fd = smb_vfs_call_openat(c.top(), c.conn()->cwd_fsp, fsp.fsp_name, &fsp,
					     O_WRONLY | flags, 0644);
		err = fsp.fd < 0 ? errno : 0;
	}
	~Writer()
	{
		if (fsp.fd >= 0)
			smb_vfs_call_close(c_.top(), &fsp);
	}
	// Writes data at offset and syncs: 0 or the errno of the step that failed.
	int write(const std::string &data, off_t offset)
	{
		if (smb_vfs_call_pwrite(c_.top(), &fsp, data.data(), data.size(), offset) < 0 ||
		    smb_vfs_call_fsync(c_.top(), &fsp) < 0)
			return errno;
		return 0;
	}
	kolvar::Connection &c_;
	files_struct fsp{};
	int err = 0;
};

// "@GMT-..." of a stamp, as the labels show it.
std::string label_of(NTTIME twrp);

// Errors a request may fail with while the cluster is in trouble.
bool fault_errno(int err);

// A directory "d" with a file "d/f" holding "first" in snapshot s1,
// "second" in snapshot s2 and "live" now (the snapshots a second apart so
// their labels differ).
struct Versions {
	explicit Versions(Site &site, const std::string &dir = "d");
	std::string dir;
	NTTIME s1 = 0;
	NTTIME s2 = 0;
};

// One round of checks of v on c: the two snapshots' contents, the live
// file and the labels. Any wrong answer is a test failure; a failure to
// answer with a fault_errno() is not. Whether every check answered.
bool check(Site &site, kolvar::Connection &c, const Versions &v, int *err = nullptr);

} // namespace faults
