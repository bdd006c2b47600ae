/*
 * Runs the sandbox script and the ceph command line to inspect and disturb a cluster, and reads
 * versions through a connection's chain meanwhile. missing() decides from the environment, the
 * daemons started and the cluster's state whether a test may run; a Versions then lays down known
 * contents, and check() compares them with what the chain returns. Failed commands throw, while
 * chain calls return nullopt and an errno, which fault_errno() sorts into tolerated and real
 * failures.
 */
#include "cluster.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <kolvar/config.hpp>
#include <kolvar/memctx.h>
#include <kolvar/nttime.h>
#include <kolvar/services.h>

namespace faults {
namespace {

std::string sandbox(const std::string &args)
{
	auto [rc, out] = security::run_command(std::string(KOLVAR_SANDBOX_SCRIPT) + " " + args);
	if (rc != 0)
		throw std::runtime_error("ceph-sandbox " + args + ": " + out);
	return out;
}

// The object has no parent context, so the caller must end a successful open with close_fsp(). On
// failure it is freed here, after errno is saved; on success *err is left alone.
files_struct *open_fsp(Site &site, kolvar::Connection &c, const std::string &path, NTTIME twrp,
		       bool is_dir, int *err)
{
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(nullptr, sizeof(files_struct)));
	fsp->conn = c.conn();
	fsp->fd = -1;
	fsp->fsp_flags.is_directory = is_dir;
	fsp->fsp_flags.can_read = true;
	fsp->fsp_name = site.fname(path, twrp);
	fsp->fsp_name->fsp = fsp;
	errno = 0;
	int fd = smb_vfs_call_openat(c.top(), c.conn()->cwd_fsp, fsp->fsp_name, fsp,
				     O_RDONLY | (is_dir ? O_DIRECTORY : 0), 0);
	if (fd < 0) {
		*err = errno;
		memctx_free(fsp);
		return nullptr;
	}
	fsp->fd = fd;
	return fsp;
}

// Frees whatever was allocated on fsp as well, so results must be copied out before this call.
void close_fsp(kolvar::Connection &c, files_struct *fsp)
{
	smb_vfs_call_close(c.top(), fsp);
	memctx_free(fsp);
}

} // namespace

std::vector<std::string> daemons(const std::string &kind)
{
	std::vector<std::string> names;
	if (security::ceph_dir().empty())
		return names;
	// "NAME PID" a line.
	std::istringstream lines(sandbox("daemons " + security::ceph_dir()));
	// The pid is read just to step to the next name. The dot in the prefix keeps kinds apart:
	// "mds." matches "mds.a" but would not match "mdsx.a".
	for (std::string name, pid; lines >> name >> pid;)
		if (name.rfind(kind + ".", 0) == 0)
			names.push_back(name);
	return names;
}

int started(const std::string &kind)
{
	return static_cast<int>(daemons(kind).size());
}

std::string missing(int osds, int ranks, int standby, bool with_mgr)
{
	// They stop and kill daemons: never on a cluster other suites run on.
	const char *mine = std::getenv("KOLVAR_CEPH_FAULTS");
	if (mine == nullptr || std::string(mine) != "1")
		return "KOLVAR_CEPH_FAULTS is not 1 (scripts/test-faults sets it on a cluster of its own)";
	// Comes before the checks below, which run commands against this directory.
	if (security::ceph_dir().empty())
		return "KOLVAR_CEPH_DIR is not set (scripts/test-faults starts a cluster)";
	if (started("osd") < osds)
		return "needs " + std::to_string(osds) + " OSDs";
	// Counts daemons started, whatever their state: 2 ranks and 1 standby need 3. The checks below
	// ask the cluster what they are doing.
	if (started("mds") < ranks + standby)
		return "needs " + std::to_string(ranks) + " active MDS ranks and " +
		       std::to_string(standby) + " standby";
	// Ranks count from 0, so for 2 ranks it is rank 1 that must have an active holder.
	if (ranks > 1 && rank_holder(ranks - 1).empty())
		return "needs " + std::to_string(ranks) + " active MDS ranks";
	if (standby > 0 && standbys() < standby)
		return "needs a standby MDS";
	if (with_mgr && started("mgr") == 0)
		return "needs a manager (--mgr)";
	return {};
}

void signal(const std::string &daemon, const std::string &sig)
{
	sandbox("signal " + security::ceph_dir() + " " + daemon + " " + sig);
}

void revive(const std::string &daemon) { sandbox("revive " + security::ceph_dir() + " " + daemon); }

std::string ceph(const std::string &args)
{
	// --connect-timeout bounds the connecting alone; the outer timeout ends a command that
	// connects and then hangs, as can happen while daemons are stopped.
	auto [rc, out] = security::run_command("timeout 30 ceph -c " + security::ceph_dir() +
					       "/ceph.conf --connect-timeout 20 " + args);
	if (rc != 0)
		throw std::runtime_error("ceph " + args + ": " + out);
	return out;
}

std::string rank_holder(int rank)
{
	std::smatch m;
	std::string stat = ceph("mds stat");
	// In "{0=a=up:active,1=b=up:active}" rank 1 gives "b". The leading brace or comma keeps rank 1
	// from matching inside 11, and a rank in a state other than active gives the empty string.
	std::regex re("[{,]" + std::to_string(rank) + "=([a-z]+)=up:active");
	return std::regex_search(stat, m, re) ? m[1].str() : "";
}

int standbys()
{
	std::smatch m;
	// Kept in a variable because the match refers into the string and is read after the search.
	std::string stat = ceph("mds stat");
	return std::regex_search(stat, m, std::regex("([0-9]+) up:standby")) ? std::stoi(m[1]) : 0;
}

// done() is tried before the clock is looked at, so it runs at least once even with a limit of 0.
// A slow done() is not interrupted, and the wait can then outlast limit.
bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	return true;
}

std::unique_ptr<kolvar::Connection> connect_with_timeout(Site &site, int secs)
{
	// Set before connecting, so that the new connection's layers can find them; both names are set
	// whichever layer the share uses.
	kolvar::param::set(site.service(), "ceph:timeout", std::to_string(secs));
	kolvar::param::set(site.service(), "posix:timeout", std::to_string(secs));
	return site.connect_as(kolvar::Identity::current());
}

std::optional<std::string> read(Site &site, kolvar::Connection &c, const std::string &path,
				NTTIME twrp, int *err)
{
	files_struct *fsp = open_fsp(site, c, path, twrp, false, err);
	if (fsp == nullptr)
		return std::nullopt;
	std::string data;
	char buf[4096];
	ssize_t n;
	while ((n = smb_vfs_call_pread(c.top(), fsp, buf, sizeof(buf),
				       static_cast<off_t>(data.size()))) > 0)
		data.append(buf, static_cast<size_t>(n));
	*err = errno;
	// errno is already in *err, out of reach of the close. After a successful read *err has no
	// meaning.
	close_fsp(c, fsp);
	if (n < 0)
		return std::nullopt;
	return data;
}

std::optional<std::vector<std::string>> labels(Site &site, kolvar::Connection &c,
					       const std::string &path, bool is_dir, int *err)
{
	files_struct *fsp = open_fsp(site, c, path, 0, is_dir, err);
	if (fsp == nullptr)
		return std::nullopt;
	// Allocated on fsp, so close_fsp() frees it, which is why the labels are copied into out
	// first.
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(fsp, sizeof(shadow_copy_data)));
	errno = 0;
	int rc = smb_vfs_call_get_shadow_copy_data(c.top(), fsp, sc, true);
	*err = errno;
	std::vector<std::string> out;
	// Testing rc in the loop condition lets success and failure share the one close below.
	for (uint32_t i = 0; rc == 0 && i < sc->num_volumes; i++)
		out.emplace_back(sc->labels[i], strnlen(sc->labels[i], sizeof(SHADOW_COPY_LABEL)));
	close_fsp(c, fsp);
	if (rc != 0)
		return std::nullopt;
	std::sort(out.begin(), out.end());
	return out;
}

// Drops the fraction of a second and formats in UTC: a stamp 86399 seconds after the Unix epoch
// gives "@GMT-1970.01.01-23.59.59".
std::string label_of(NTTIME twrp)
{
	time_t secs = nt_time_to_unix(twrp);
	struct tm tm;
	gmtime_r(&secs, &tm);
	char buf[32];
	strftime(buf, sizeof(buf), "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

// ENOENT is left out on purpose of the rule: a file or snapshot reported as absent is a wrong
// answer, even during a fault.
bool fault_errno(int err)
{
	// ESTALE: a descriptor opened on a mount the layer had to replace.
	return err == ETIMEDOUT || err == EIO || err == ENOTCONN || err == ESHUTDOWN ||
	       err == ECONNABORTED || err == ESTALE;
}

Versions::Versions(Site &site, const std::string &d) : dir(d)
{
	site.mkdir(dir);
	site.write(dir + "/f", "first");
	s1 = site.snapshot(dir, "s1");
	// More than a full second, so the labels differ wherever in a second s1 fell.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	site.write(dir + "/f", "second");
	s2 = site.snapshot(dir, "s2");
	site.write(dir + "/f", "live");
}

bool check(Site &site, kolvar::Connection &c, const Versions &v, int *err)
{
	int e = 0;
	// Stamp 0 reads the live file.
	const std::pair<NTTIME, const char *> reads[] = {{v.s1, "first"}, {v.s2, "second"}, {0, "live"}};
	for (const auto &[twrp, want] : reads) {
		auto got = read(site, c, v.dir + "/f", twrp, &e);
		if (!got) {
			EXPECT_TRUE(fault_errno(e)) << "read of " << want << ": " << std::strerror(e);
			if (err != nullptr)
				*err = e;
			return false;
		}
		// Wrong contents fail the test but do not end the round, so a true result means answered,
		// not correct.
		EXPECT_EQ(*got, want) << "stamp " << label_of(twrp);
	}
	auto got = labels(site, c, v.dir + "/f", false, &e);
	if (!got) {
		EXPECT_TRUE(fault_errno(e)) << "labels: " << std::strerror(e);
		if (err != nullptr)
			*err = e;
		return false;
	}
	// The label's fields have fixed widths, so sorting as text puts s1 before s2.
	EXPECT_EQ(*got, (std::vector<std::string>{label_of(v.s1), label_of(v.s2)}));
	return true;
}

} // namespace faults
