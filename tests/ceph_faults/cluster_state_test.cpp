// The cluster's other troubles, on both roads: a client evicted by the
// MDS, previous versions across two active MDS ranks, a full cluster and
// the sizes df reports.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int kTimeout = 5;

double seconds_since(clock_type::time_point t)
{
	return std::chrono::duration<double>(clock_type::now() - t).count();
}

class ClusterState : public testing::TestWithParam<Road> {
protected:
	void SetUp() override
	{
		if (auto why = security::road_unavailable(GetParam()))
			GTEST_SKIP() << *why;
	}

};

// The id of the newest session this process holds on rank 0: the
// connection opened last.
long newest_session()
{
	long newest = -1;
	// Rank 0 may still be coming back from an earlier case's fault (it
	// then has no commands to offer): ask again, for a bounded time.
	std::string out;
	for (int tries = 1;; tries++) {
		try {
			out = ceph("tell mds.cephfs:0 session ls");
			break;
		} catch (const std::runtime_error &) {
			if (tries == 30)
				throw;
			std::this_thread::sleep_for(std::chrono::seconds(1));
		}
	}
	out.erase(0, out.find('[')); // after what the command says on stderr
	for (const auto &s : nlohmann::json::parse(out)) {
		const auto &meta = s["client_metadata"];
		if (meta.value("pid", "") == std::to_string(getpid()) && s["id"].get<long>() > newest)
			newest = s["id"].get<long>();
	}
	return newest;
}

// ceph-fuse stays evicted until it is mounted again; only the cephfs road
// can start over by itself.
TEST_P(ClusterState, EvictedClientFailsClearlyThenReconnects)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	if (GetParam() != Road::CephFS)
		GTEST_SKIP() << "an evicted ceph-fuse mount answers no more until it is mounted again";
	Site site(GetParam());
	Versions v(site);
	auto conn = connect_with_timeout(site, kTimeout);
	ASSERT_TRUE(check(site, *conn, v));
	long id = newest_session();
	ASSERT_GE(id, 0);
	ceph("tell mds.cephfs:0 client evict id=" + std::to_string(id));
	auto evicted = clock_type::now();
	// Requests that fail say the cluster is gone (or, at worst, time out);
	// within a few the connection has started over.
	int err = 0, failures = 0;
	bool back = false;
	for (int round = 0; round < 10 && !back; round++) {
		back = check(site, *conn, v, &err);
		if (!back) {
			failures++;
			EXPECT_TRUE(fault_errno(err)) << std::strerror(err);
		}
	}
	EXPECT_TRUE(back) << "the connection did not start over";
	// Answers from its cache aside, the evicted mount fails, and the layer
	// mounts anew: the session is another one.
	EXPECT_NE(newest_session(), id);
	auto fresh = connect_with_timeout(site, kTimeout);
	EXPECT_TRUE(check(site, *fresh, v));
	std::cout << "client evicted: " << failures << " request(s) failed (last: "
		  << std::strerror(err) << "), answered again after " << seconds_since(evicted) << " s\n";
}

// Evicts the newest session of this process (the connection opened or
// reconnected last) and sends requests until one answers; whether one did
// within ten.
bool evict_and_wait(const std::function<bool()> &answered)
{
	long id = newest_session();
	if (id < 0)
		return false;
	ceph("tell mds.cephfs:0 client evict id=" + std::to_string(id));
	for (int round = 0; round < 10; round++)
		if (answered())
			return true;
	return false;
}

// A read of path on c that answered, or a failure a fault (or, with
// missing_too, a missing path) explains.
bool read_answers(Site &site, kolvar::Connection &c, const std::string &path,
		  std::optional<std::string> &data, bool missing_too = false)
{
	int err = 0;
	data = read(site, c, path, 0, &err);
	if (!data) {
		EXPECT_TRUE(fault_errno(err) || (missing_too && err == ENOENT)) << std::strerror(err);
	}
	return data.has_value();
}

// The new mount is the share's as the old one was: the current directory
// is walked again on it (where it is gone, the share root takes its
// place), the share root still bounds every walk, and a descriptor of the
// old mount fails with ESTALE.
TEST_P(ClusterState, AReplacedMountKeepsTheBoundaryAndTheCurrentDirectory)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	if (GetParam() != Road::CephFS)
		GTEST_SKIP() << "an evicted ceph-fuse mount answers no more until it is mounted again";
	Site site(GetParam());
	Versions v(site);
	site.mkdir("gone");
	std::optional<std::string> data;
	{
		auto conn = connect_with_timeout(site, kTimeout);
		Writer old(site, *conn, "d/f", 0);
		ASSERT_EQ(old.err, 0) << std::strerror(old.err);
		ASSERT_EQ(smb_vfs_call_chdir(conn->top(), site.fname("d")), 0) << std::strerror(errno);
		// "f" is still d/f, from the current directory walked again.
		EXPECT_TRUE(evict_and_wait([&] { return read_answers(site, *conn, "f", data); }))
			<< "the connection did not start over";
		EXPECT_EQ(data.value_or(""), "live");
		EXPECT_EQ(old.write("x", 0), ESTALE) << "a descriptor of the old mount";
		struct stat st {};
		errno = 0;
		EXPECT_NE(smb_vfs_call_fstat(conn->top(), &old.fsp, &st), 0);
		EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
		errno = 0;
		EXPECT_NE(smb_vfs_call_stat(conn->top(), site.fname("../..")), 0);
		EXPECT_EQ(errno, EACCES) << std::strerror(errno);
	}
	{
		// The current directory is removed before the mount is replaced
		// (the old mount finds nothing below it).
		auto conn = connect_with_timeout(site, kTimeout);
		ASSERT_EQ(smb_vfs_call_chdir(conn->top(), site.fname("gone")), 0) << std::strerror(errno);
		ASSERT_EQ(smb_vfs_call_unlinkat(site.top(), site.cwd(), site.fname("gone"), AT_REMOVEDIR), 0)
			<< std::strerror(errno);
		EXPECT_TRUE(evict_and_wait([&] { return read_answers(site, *conn, "d/f", data, true); }))
			<< "the connection did not start over";
		EXPECT_EQ(data.value_or(""), "live");
	}
}

// Two directories pinned to different ranks, each with a snapshot of its
// own and one of their common ancestor (shown in theirs as _NAME_INODE).
TEST_P(ClusterState, PinnedRanksLabelsAndReads)
{
	REQUIRE_CLUSTER(1, 2, 0, false);
	Site site(GetParam());
	auto conn = connect_with_timeout(site, kTimeout);
	// Each version synced before its snapshot: a snapshot holds what the
	// OSDs hold, and data still cached in a writer may miss it.
	auto put = [&](const char *path, const char *text) {
		ASSERT_EQ(Writer(site, *conn, path, O_CREAT | O_TRUNC).write(text, 0), 0) << path;
	};
	site.mkdir("a");
	site.mkdir("b");
	put("a/f", "a at top");
	put("b/f", "b at top");
	// Pinned from outside the layers, through the sandbox's mount.
	if (security::ceph_mount().empty())
		GTEST_SKIP() << "pins are set through KOLVAR_CEPH_MOUNT";
	std::string mounted = security::ceph_mount() + site.root();
	for (const auto &[dir, rank] : {std::pair{"a", "0"}, std::pair{"b", "1"}}) {
		auto [rc, out] = security::run_command("setfattr -n ceph.dir.pin -v " +
						       std::string(rank) + " " + mounted + "/" + dir);
		ASSERT_EQ(rc, 0) << out;
	}
	std::string b_path = site.root() + "/b";
	ASSERT_TRUE(wait_until([&] {
		return ceph("tell mds.cephfs:1 get subtrees").find("\"" + b_path + "\"") != std::string::npos;
	}, 30s)) << "rank 1 never took " << b_path;
	NTTIME top = site.snapshot(".", "top");
	std::this_thread::sleep_for(1100ms);
	put("a/f", "a at sa");
	NTTIME sa = site.snapshot("a", "sa");
	std::this_thread::sleep_for(1100ms);
	put("b/f", "b at sb");
	NTTIME sb = site.snapshot("b", "sb");
	put("a/f", "a live");
	put("b/f", "b live");

	struct Case {
		const char *path;
		NTTIME twrp;
		const char *content;
	} cases[] = {
		{"a/f", top, "a at top"}, {"a/f", sa, "a at sa"}, {"a/f", 0, "a live"},
		{"b/f", top, "b at top"}, {"b/f", sb, "b at sb"}, {"b/f", 0, "b live"},
	};
	for (const auto &k : cases) {
		int err = 0;
		EXPECT_EQ(read(site, *conn, k.path, k.twrp, &err), std::string(k.content))
			<< k.path << " at " << label_of(k.twrp) << ": " << std::strerror(err);
	}
	const std::pair<const char *, std::vector<std::string>> listings[] = {
		{"a/f", {label_of(top), label_of(sa)}},
		{"b/f", {label_of(top), label_of(sb)}},
	};
	for (const auto &[path, want] : listings) {
		int err = 0;
		auto got = labels(site, *conn, path, false, &err);
		ASSERT_TRUE(got.has_value()) << path << ": " << std::strerror(err);
		std::vector<std::string> sorted = want;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(*got, sorted) << path;
	}
}

// With a manager the cluster reports its real size; a full cluster refuses
// writes at once.
class FullCluster : public ClusterState {
protected:
	// The data pool's flags say "full" (not "nearfull", not "backfillfull").
	static bool pool_full()
	{
		static const std::regex full("'cephfs_data'.* flags ([a-z_]+,)*full[ ,\n]");
		return std::regex_search(ceph("osd pool ls detail"), full);
	}
	// Fills the cluster (its full ratio below what it holds) until the end
	// of the scope, which must come before the site's: a full cluster
	// cannot remove the site's tree.
	struct Filled {
		Filled()
		{
			ceph("osd set-nearfull-ratio 0.0005");
			ceph("osd set-backfillfull-ratio 0.0008");
			ceph("osd set-full-ratio 0.001");
		}
		~Filled()
		{
			ceph("osd set-full-ratio 0.95");
			ceph("osd set-backfillfull-ratio 0.90");
			ceph("osd set-nearfull-ratio 0.85");
			EXPECT_TRUE(wait_until([] { return !pool_full(); }, 60s));
		}
	};
};

TEST_P(FullCluster, DfReportsRealSize)
{
	REQUIRE_CLUSTER(1, 1, 0, true);
	Site site(GetParam());
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	uint64_t avail = smb_vfs_call_disk_free(site.top(), site.fname("."), &bsize, &dfree, &dsize);
	ASSERT_NE(avail, static_cast<uint64_t>(-1)) << std::strerror(errno);
	uint64_t total = bsize * dsize;
	int osds = started("osd");
	// Each sandbox OSD holds 1 GiB in memory.
	EXPECT_GE(total, 900ull << 20) << "total " << total;
	EXPECT_LE(total, static_cast<uint64_t>(osds) << 30);
	EXPECT_GT(dfree, 0u);
	EXPECT_LE(dfree, dsize);
	std::cout << "df: " << total << " bytes, " << bsize * dfree << " free\n";
}

TEST_P(FullCluster, WritesFailPromptlyWithEnospc)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	Site site(GetParam());
	auto conn = connect_with_timeout(site, kTimeout);
	const std::string kept = "as it was";
	ASSERT_EQ(Writer(site, *conn, "ballast", O_CREAT).write(std::string(8 << 20, 'b'), 0), 0);
	ASSERT_EQ(Writer(site, *conn, "kept", O_CREAT).write(kept, 0), 0);
	Writer open_before(site, *conn, "grown", O_CREAT);
	ASSERT_EQ(open_before.write("start", 0), 0);
	Filled filled;
	ASSERT_TRUE(wait_until(pool_full, 60s)) << "the cluster never got full";

	// A write to a file open from before: ENOSPC from the client, at once
	// once it has the monitors' new map. pool_full() reads the monitors',
	// which the client and the OSDs learn a little later: until then a
	// write may still land (this raced, once in many runs), so the write
	// is tried again until refused, and timed from the first.
	auto start = clock_type::now();
	int appended = 0;
	for (off_t at = 5; seconds_since(start) < kTimeout; at += 1 << 16) {
		appended = open_before.write(std::string(1 << 16, 'm'), at);
		if (appended != 0)
			break;
		std::this_thread::sleep_for(100ms);
	}
	double took = seconds_since(start);
	EXPECT_EQ(appended, ENOSPC) << std::strerror(appended);
	EXPECT_LT(took, kTimeout) << "not before the timeout";
	// A new file: refused at once too, but Ceph 16.2 says EACCES.
	start = clock_type::now();
	Writer created(site, *conn, "more", O_CREAT);
	int create_err = created.err != 0 ? created.err : created.write("more", 0);
	double create_took = seconds_since(start);
	EXPECT_TRUE(create_err == ENOSPC || create_err == EACCES) << std::strerror(create_err);
	EXPECT_LT(create_took, kTimeout);
	// What was written before stays.
	int rerr = 0;
	EXPECT_EQ(read(site, *conn, "kept", 0, &rerr), kept) << std::strerror(rerr);
	std::cout << "full cluster: write " << std::strerror(appended) << " after " << took
		  << " s, create " << std::strerror(create_err) << " after " << create_took << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Roads, ClusterState, testing::Values(Road::CephFS, Road::PosixFuse),
			 [](const auto &info) { return std::string(security::road_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Roads, FullCluster, testing::Values(Road::CephFS, Road::PosixFuse),
			 [](const auto &info) { return std::string(security::road_name(info.param)); });

} // namespace
} // namespace faults
