// Readers of previous versions, on both roads, while daemons of the
// sandbox cluster fail: the active MDS killed (a standby takes over), one
// OSD of three killed and brought back, the OSDs paused and resumed, the
// MDS daemons paused and resumed. A reader may be told the cluster does
// not answer (fault_errno), never given another snapshot's data or a wrong
// label, and must be answered again once the cluster is whole.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <kolvar/log_capture.hpp>
#include <kolvar/memctx.h>

#include "cluster.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Seconds the cephfs road's requests wait here ("ceph:timeout"): short
// where a request is to fail, longer than a failover where it is to wait.
constexpr int kTimeout = 5;
constexpr int kRideOut = 30;
// Within this, requests are answered again after a fault ends (the MDS
// failover measures about 12 s with the sandbox's 4 s beacon grace).
constexpr auto kResume = 60s;

class DaemonFaults : public testing::TestWithParam<Road> {
protected:
	void SetUp() override
	{
		if (auto why = security::road_unavailable(GetParam()))
			GTEST_SKIP() << *why;
	}

	void open(int timeout = kTimeout)
	{
		timeout_ = timeout;
		site_ = std::make_unique<Site>(GetParam());
		versions_ = std::make_unique<Versions>(*site_);
		conn_ = connect_with_timeout(*site_, timeout);
		ASSERT_TRUE(check(*site_, *conn_, *versions_));
	}
	// Seconds from now until a check on a fresh connection and on the
	// open one answers in full; fails the test past kResume.
	double resumed()
	{
		auto start = clock_type::now();
		int err = 0;
		bool ok = wait_until([&] { return check(*site_, *conn_, *versions_, &err); }, kResume);
		double secs = std::chrono::duration<double>(clock_type::now() - start).count();
		EXPECT_TRUE(ok) << "no answer within " << kResume.count() << " s: " << std::strerror(err);
		auto fresh = connect_with_timeout(*site_, timeout_);
		EXPECT_TRUE(check(*site_, *fresh, *versions_, &err)) << std::strerror(err);
		return secs;
	}
	// Readers on their own connections, checking until stop.
	void start_readers()
	{
		for (int i = 0; i < 2; i++)
			readers_.emplace_back([this, c = connect_with_timeout(*site_, timeout_)] {
				MEM_CTX *frame = memctx_stackframe(); // the host's per-request context
				for (int round = 0; round < 10000 && !stop_; round++) {
					int err = 0;
					if (check(*site_, *c, *versions_, &err))
						answered_++;
					else
						refused_++;
				}
				memctx_free(frame);
			});
	}
	void stop_readers()
	{
		stop_ = true;
		for (auto &t : readers_)
			t.join();
		readers_.clear();
	}
	void TearDown() override { stop_readers(); }

	int timeout_ = kTimeout;
	std::unique_ptr<Site> site_;
	std::unique_ptr<Versions> versions_;
	std::unique_ptr<kolvar::Connection> conn_;
	std::vector<std::thread> readers_;
	std::atomic<bool> stop_{false};
	std::atomic<int> answered_{0}, refused_{0};
};

TEST_P(DaemonFaults, ActiveMdsKilledStandbyTakesOver)
{
	REQUIRE_CLUSTER(1, 1, 1, false);
	// Longer than the failover: requests wait for the new MDS.
	open(kRideOut);
	start_readers();
	std::string victim = rank_holder(0);
	ASSERT_FALSE(victim.empty());
	signal("mds." + victim, "KILL");
	auto killed = clock_type::now();
	ASSERT_TRUE(wait_until([&] {
		std::string now = rank_holder(0);
		return !now.empty() && now != victim;
	}, kResume)) << "no standby took rank 0";
	double takeover = std::chrono::duration<double>(clock_type::now() - killed).count();
	double answered = takeover + resumed();
	stop_readers();
	revive("mds." + victim); // the next test's standby
	EXPECT_GT(answered_.load(), 0);
	std::cout << "MDS failover: rank 0 taken over after " << takeover
		  << " s, requests answered again " << answered << " s after the kill; readers "
		  << answered_ << " rounds answered, " << refused_ << " refused\n";
	EXPECT_TRUE(wait_until([] { return standbys() > 0; }, 30s));
}

TEST_P(DaemonFaults, OneOsdOfThreeKilledThenBack)
{
	REQUIRE_CLUSTER(3, 1, 0, false);
	// The OSD comes back empty (memstore) and is filled again meanwhile:
	// requests may wait for that longer than the short timeout.
	open(kRideOut);
	start_readers();
	signal("osd.1", "KILL");
	auto killed = clock_type::now();
	double during = resumed();
	revive("osd.1");
	EXPECT_TRUE(wait_until([] { return ceph("osd stat").find(" 3 up") != std::string::npos; }, 60s));
	double after = resumed();
	stop_readers();
	double total = std::chrono::duration<double>(clock_type::now() - killed).count();
	std::cout << "one OSD of three killed: answered " << during << " s after the kill, "
		  << after << " s after it came back (" << total << " s in all); readers "
		  << answered_ << " rounds answered, " << refused_ << " refused\n";
}

// Every OSD stopped: the data of a file no client holds in its cache cannot
// be read. The cephfs road says so within its timeout (libcephfs's OSD
// request bound); the posix road within "posix:timeout", before ceph-fuse's
// own bound (the sandbox gives it 30 s), with one line naming the OSD. The
// file is opened before: an open waits for the MDS, which waits for its
// OSDs. On the posix road it is written by another client: ceph-fuse keeps
// what it wrote itself in its cache.
TEST_P(DaemonFaults, OsdsPausedErrorWithinTimeoutThenRecovery)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	if (GetParam() == Road::PosixFuse)
		GTEST_SKIP() << "every OSD paused past the MDS beacon grace may get the shared ceph-fuse "
				"mount evicted, which then answers ESHUTDOWN to every later case";
	open();
	const std::string cold(1 << 20, 'x');
	site_->write("d/cold", cold);
	auto reader = connect_with_timeout(*site_, kTimeout);
	files_struct fsp{};
	fsp.conn = reader->conn();
	fsp.fsp_name = site_->fname("d/cold");
	fsp.fd = smb_vfs_call_openat(reader->top(), reader->conn()->cwd_fsp, fsp.fsp_name, &fsp,
				     O_RDONLY, 0);
	ASSERT_GE(fsp.fd, 0) << std::strerror(errno);
	int osds = started("osd");
	for (int i = 0; i < osds; i++)
		signal("osd." + std::to_string(i), "STOP");
	auto paused = clock_type::now();
	std::string buf(cold.size(), '\0');
	ssize_t n = smb_vfs_call_pread(reader->top(), &fsp, buf.data(), buf.size(), 0);
	int err = errno;
	double waited = std::chrono::duration<double>(clock_type::now() - paused).count();
	for (int i = 0; i < osds; i++)
		signal("osd." + std::to_string(i), "CONT");
	EXPECT_EQ(n, -1) << "read while every OSD is stopped";
	EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
	EXPECT_LE(waited, kTimeout + 2.0);
	auto start = clock_type::now();
	EXPECT_TRUE(wait_until([&] {
		return smb_vfs_call_pread(reader->top(), &fsp, buf.data(), buf.size(), 0) ==
		       static_cast<ssize_t>(buf.size());
	}, kResume));
	double back = std::chrono::duration<double>(clock_type::now() - start).count();
	EXPECT_EQ(buf, cold);
	smb_vfs_call_close(reader->top(), &fsp);
	EXPECT_TRUE(check(*site_, *reader, *versions_));
	std::cout << "OSDs paused: ETIMEDOUT after " << waited << " s (timeout " << kTimeout
		  << " s); answered " << back << " s after they resumed\n";
}

// Every MDS stopped (the active ranks and the standby, so none takes
// over): a request that needs an answer from one -- here on paths this
// connection has not walked yet, which its cache cannot answer -- fails
// with ETIMEDOUT within the share's timeout and a second, with one line
// naming the MDS. The first gives its mount up; the ones after it try a
// new one, which the same bound ends. Once the MDS daemons go on, the next
// request on the same connection mounts anew and is answered. On the posix
// road ceph-fuse has no bound of its own for a request waiting on an MDS:
// "posix:timeout" ends the caller's wait for the first, and the ones after
// it fail at once while that call is still stuck; once it returns, the
// connection is answered again.
TEST_P(DaemonFaults, MdsPausedErrorWithinTimeoutThenReconnect)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	open();
	Versions unseen(*site_, "e");
	struct Case {
		const char *what;
		std::function<bool(int *err)> request; // whether it was answered
	};
	const Case cases[] = {
		{"open and read of a previous version",
		 [&](int *err) { return read(*site_, *conn_, "e/f", unseen.s1, err).has_value(); }},
		{"listing of the previous versions",
		 [&](int *err) { return labels(*site_, *conn_, "e/f", false, err).has_value(); }},
		{"stat of a previous version",
		 [&](int *err) {
			 smb_filename *f = site_->fname("e", unseen.s2);
			 errno = 0;
			 bool ok = smb_vfs_call_stat(conn_->top(), f) == 0;
			 *err = errno;
			 return ok;
		 }},
	};
	const auto mds = daemons("mds");
	for (const auto &name : mds)
		signal(name, "STOP");
	std::vector<double> waits;
	{
		kolvar::log::Capture log;
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			log.clear();
			int err = 0;
			auto start = clock_type::now();
			bool answered = c.request(&err);
			double waited = std::chrono::duration<double>(clock_type::now() - start).count();
			waits.push_back(waited);
			EXPECT_FALSE(answered) << "answered while every MDS is stopped";
			EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
			EXPECT_LE(waited, kTimeout + 1 + 1.5);
			std::string expected = "share \"" + std::string(conn_->conn()->service_name) +
					       "\": no answer from the MDS within " +
					       std::to_string(kTimeout) + " s";
			bool said = false;
			for (const auto &r : log.records())
				said = said || r.text.find(expected) != std::string::npos;
			EXPECT_TRUE(said) << "no line \"" << expected << "\"";
		}
	}
	FILE *kolvar = nullptr; // on the posix road: still waiting in the kernel
	double kolvar_shown = 0;
	{
		// kolvar, which logs nothing unless asked, shows the same line
		// with its error: the user learns which share and which daemon.
		SCOPED_TRACE("kolvar with the MDS daemons paused");
		const bool posix = GetParam() == Road::PosixFuse;
		const std::string conf = site_->kolvar_config(
			posix ? "orvane posix" : "orvane cephfs",
			std::string(posix ? "\tposix:timeout = " : "\tceph:timeout = ") + std::to_string(kTimeout) + "\n");
		// The snapshot directory's listing: no client holds it in a cache
		// (ceph-fuse may answer e itself from what it holds).
		const std::string cmd = std::string(KOLVAR_CLI_EXE) + " -s " + conf + " share ls e/.snap";
		const std::string line = "kolvar: share \"share\": no answer from the MDS within " +
					 std::to_string(kTimeout) + " s\n";
		std::string out;
		if (!posix) {
			if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
				char buf[512];
				while (size_t n = fread(buf, 1, sizeof(buf), p))
					out.append(buf, n);
				EXPECT_NE(pclose(p), 0) << out;
			}
		} else {
			// A process ends only once all its threads do, and a thread
			// waiting on a FUSE request that ceph-fuse has taken cannot be
			// ended: kolvar says so in time, then waits for the MDS to end.
			const std::string out_path = "/tmp/kolvar-faults-" + std::to_string(getpid()) + ".out";
			auto start = clock_type::now();
			kolvar = popen((cmd + " > " + out_path + " 2>&1").c_str(), "r");
			EXPECT_NE(kolvar, nullptr);
			wait_until([&] {
				std::ifstream in(out_path);
				out.assign(std::istreambuf_iterator<char>(in), {});
				return out.find(line) != std::string::npos &&
				       out.find(std::strerror(ETIMEDOUT)) != std::string::npos;
			}, std::chrono::seconds(kTimeout + 5));
			kolvar_shown = std::chrono::duration<double>(clock_type::now() - start).count();
			std::remove(out_path.c_str());
		}
		EXPECT_NE(out.find(line), std::string::npos) << out;
		EXPECT_NE(out.find(std::strerror(ETIMEDOUT)), std::string::npos) << out;
	}
	for (const auto &name : mds)
		signal(name, "CONT");
	if (kolvar != nullptr) {
		EXPECT_NE(pclose(kolvar), 0);
	}
	double back = resumed();
	int err = 0;
	EXPECT_TRUE(check(*site_, *conn_, unseen, &err)) << std::strerror(err);
	EXPECT_TRUE(wait_until([] { return !rank_holder(0).empty(); }, kResume));
	std::cout << "MDS daemons paused: ETIMEDOUT after";
	for (double w : waits)
		std::cout << " " << w;
	std::cout << " s (timeout " << kTimeout << " s); answered again " << back
		  << " s after they resumed";
	if (kolvar_shown > 0)
		std::cout << "; kolvar showed the line after " << kolvar_shown << " s";
	std::cout << "\n";
}

// Every MDS stopped in the middle of a put, between writing its temporary
// and renaming it over the live file: the steps fail with ETIMEDOUT within
// the bound, and once the MDS daemons go on the live file is as it was, or
// (a rename that reached the MDS before it stopped is carried out when it
// goes on) the complete new version: never a part of it.
TEST_P(DaemonFaults, MdsPausedDuringAPutLeavesTheLiveFileWhole)
{
	REQUIRE_CLUSTER(1, 1, 0, false);
	open();
	const std::string fresh(1 << 20, 'n');
	auto putter = connect_with_timeout(*site_, kTimeout);
	Writer temp(*site_, *putter, "d/.f.put.tmp", O_CREAT | O_EXCL);
	ASSERT_EQ(temp.err, 0) << std::strerror(temp.err);
	ASSERT_EQ(smb_vfs_call_pwrite(putter->top(), &temp.fsp, fresh.data(), fresh.size(), 0),
		  static_cast<ssize_t>(fresh.size()));
	const auto mds = daemons("mds");
	for (const auto &name : mds)
		signal(name, "STOP");
	auto start = clock_type::now();
	int sync_err = smb_vfs_call_fsync(putter->top(), &temp.fsp) < 0 ? errno : 0;
	double sync_waited = std::chrono::duration<double>(clock_type::now() - start).count();
	start = clock_type::now();
	files_struct *cwd = putter->conn()->cwd_fsp;
	int renamed = smb_vfs_call_renameat(putter->top(), cwd, site_->fname("d/.f.put.tmp"), cwd,
					    site_->fname("d/f"));
	int rename_err = errno;
	double rename_waited = std::chrono::duration<double>(clock_type::now() - start).count();
	for (const auto &name : mds)
		signal(name, "CONT");
	EXPECT_TRUE(sync_err == 0 || sync_err == ETIMEDOUT) << std::strerror(sync_err);
	EXPECT_LE(sync_waited, kTimeout + 1 + 1.5);
	EXPECT_EQ(renamed, -1) << "renamed while every MDS is stopped";
	EXPECT_EQ(rename_err, ETIMEDOUT) << std::strerror(rename_err);
	EXPECT_LE(rename_waited, kTimeout + 1 + 1.5);
	double back = resumed();
	int err = 0;
	auto live = read(*site_, *conn_, "d/f", 0, &err);
	ASSERT_TRUE(live.has_value()) << std::strerror(err);
	EXPECT_TRUE(*live == "live" || *live == fresh)
		<< "the live file holds " << live->size() << " bytes of neither";
	std::cout << "MDS daemons paused during a put: sync " << std::strerror(sync_err)
		  << " after " << sync_waited << " s, rename " << std::strerror(rename_err)
		  << " after " << rename_waited << " s; answered again " << back
		  << " s after they resumed; the live file is "
		  << (*live == "live" ? "as it was" : "the new version") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Roads, DaemonFaults, testing::Values(Road::CephFS, Road::PosixFuse),
			 [](const auto &info) { return std::string(security::road_name(info.param)); });

} // namespace
} // namespace faults
