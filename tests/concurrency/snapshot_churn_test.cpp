// Several connections in one process, each on a thread of its own, read
// previous versions and list them while another thread takes and removes
// snapshots underneath. Snapshot N's copy of d/f says "content of snapN",
// so a read shows exactly which snapshot it reached.
//
// Every read must give the content of a snapshot whose birth second is the
// stamp asked for (several snapshots can share a second; the module picks
// the first the directory reader yields, which is right by its contract),
// or fail cleanly with one of:
//   ENOENT   no snapshot with that second is left, or the entry or the file
//            in it went away between listing and use;
//   ESTALE   CephFS: an inode of a snapshot removed meanwhile;
//   ENODATA  the birth-time attribute of an entry being made or removed at
//            that moment could not be read (the search stops at such an
//            entry, by contract).
// Listings must succeed or fail the same way, and hold only labels of
// seconds at which snapshots were taken. Nothing may crash, and every
// allocation made meanwhile must be released at the end. Bounded by time
// (kRunFor) and by count (kMaxSnapshots).
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <kolvar/debug.h>
#include <kolvar/log_capture.hpp>
#include <kolvar/memctx.h>
#include <kolvar/nttime.h>

#include "share_site.hpp"

namespace concurrency {
namespace {

using security::Road;
using security::Site;

constexpr auto kRunFor = std::chrono::seconds(3);
constexpr int kReaders = 3;
constexpr int kMaxSnapshots = 60;
constexpr size_t kKeep = 3; // snapshots alive at a time

bool clean_errno(int err) { return err == ENOENT || err == ESTALE || err == ENODATA; }

std::string gmt_label(time_t secs)
{
	struct tm tm;
	gmtime_r(&secs, &tm);
	char buf[32];
	strftime(buf, sizeof(buf), "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

// What the churning thread has made: per birth second, the contents that
// snapshots of that second hold, and which seconds can still be asked for.
// A snapshot is in flight from just before it is taken until its birth
// second is known; a reader may meet it meanwhile, at any second.
class Ledger {
public:
	void taking(const std::string &content)
	{
		std::lock_guard lock(mu_);
		in_flight_ = content;
	}
	void taken(time_t secs, const std::string &content)
	{
		std::lock_guard lock(mu_);
		in_flight_.clear();
		contents_[secs].insert(content);
		alive_.push_back(secs);
		taken_++;
	}
	void removed(time_t secs)
	{
		std::lock_guard lock(mu_);
		alive_.erase(std::find(alive_.begin(), alive_.end(), secs));
	}
	// A second to ask for: mostly one alive, now and then one already gone.
	std::optional<time_t> pick(std::mt19937 &rng)
	{
		std::lock_guard lock(mu_);
		if (contents_.empty())
			return std::nullopt;
		if (!alive_.empty() && rng() % 4 != 0)
			return alive_[rng() % alive_.size()];
		auto it = contents_.begin();
		std::advance(it, rng() % contents_.size());
		return it->first;
	}
	bool holds(time_t secs, const std::string &content)
	{
		std::lock_guard lock(mu_);
		if (!in_flight_.empty() && content == in_flight_)
			return true;
		auto it = contents_.find(secs);
		return it != contents_.end() && it->second.count(content) != 0;
	}
	bool known_label(const std::string &label)
	{
		std::lock_guard lock(mu_);
		for (const auto &[secs, c] : contents_)
			if (gmt_label(secs) == label)
				return true;
		return !in_flight_.empty();
	}
	// Snapshots taken, and distinct birth seconds among them.
	size_t count()
	{
		std::lock_guard lock(mu_);
		return taken_;
	}
	size_t seconds()
	{
		std::lock_guard lock(mu_);
		return contents_.size();
	}

private:
	std::mutex mu_;
	std::map<time_t, std::set<std::string>> contents_;
	std::vector<time_t> alive_;
	std::string in_flight_;
	size_t taken_ = 0;
};

// Calls through one connection's chain; every record lives on a context
// released after each call.
class Client {
public:
	explicit Client(kolvar::Connection &c) : c_(c), frame_(memctx_stackframe()) {}
	~Client() { memctx_free(frame_); }
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	vfs_handle_struct *top() { return c_.top(); }
	files_struct *cwd() { return c_.conn()->cwd_fsp; }

	// Contents of path with stamp twrp, or the errno of the failure.
	std::pair<std::optional<std::string>, int> read(const std::string &path, NTTIME twrp)
	{
		MEM_CTX *ctx = memctx_new(nullptr);
		files_struct fsp {};
		fsp.conn = c_.conn();
		fsp.fsp_name = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, twrp, 0);
		fsp.fd = -1;
		std::pair<std::optional<std::string>, int> out {std::nullopt, 0};
		int fd = smb_vfs_call_openat(top(), cwd(), fsp.fsp_name, &fsp, O_RDONLY, 0);
		if (fd < 0) {
			out.second = errno;
		} else {
			fsp.fd = fd;
			char buf[256];
			ssize_t n = smb_vfs_call_pread(top(), &fsp, buf, sizeof(buf), 0);
			if (n < 0)
				out.second = errno;
			else
				out.first = std::string(buf, static_cast<size_t>(n));
			smb_vfs_call_close(top(), &fsp);
		}
		memctx_free(ctx);
		return out;
	}

	int stat(const std::string &path, NTTIME twrp)
	{
		MEM_CTX *ctx = memctx_new(nullptr);
		smb_filename *f = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, twrp, 0);
		int rc = smb_vfs_call_stat(top(), f) == 0 ? 0 : errno;
		memctx_free(ctx);
		return rc;
	}

	// The labels of dir, or the errno of the failure.
	std::pair<std::vector<std::string>, int> labels(const std::string &dir)
	{
		MEM_CTX *ctx = memctx_new(nullptr);
		auto *fsp = static_cast<files_struct *>(memctx_zalloc(ctx, sizeof(files_struct)));
		fsp->conn = c_.conn();
		fsp->fsp_name = synthetic_smb_fname(fsp, dir.c_str(), nullptr, nullptr, 0, 0);
		fsp->fsp_flags.is_directory = true;
		fsp->fd = -1;
		auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(ctx, sizeof(shadow_copy_data)));
		std::pair<std::vector<std::string>, int> out;
		if (smb_vfs_call_get_shadow_copy_data(top(), fsp, sc, true) != 0)
			out.second = errno;
		else
			for (uint32_t i = 0; i < sc->num_volumes; i++)
				out.first.emplace_back(sc->labels[i]);
		memctx_free(ctx);
		return out;
	}

	int mkdir(const std::string &path) { return call_path(path, [&](smb_filename *f) {
		return smb_vfs_call_mkdirat(top(), cwd(), f, 0755); }); }
	int rmdir(const std::string &path) { return call_path(path, [&](smb_filename *f) {
		return smb_vfs_call_unlinkat(top(), cwd(), f, AT_REMOVEDIR); }); }
	int getxattr(const std::string &path, const char *name, std::string *value)
	{
		return call_path(path, [&](smb_filename *f) {
			char buf[64];
			ssize_t n = smb_vfs_call_getxattr(top(), f, name, buf, sizeof(buf));
			if (n >= 0)
				value->assign(buf, static_cast<size_t>(n));
			return n >= 0 ? 0 : -1;
		});
	}
	int write(const std::string &path, const std::string &data)
	{
		MEM_CTX *ctx = memctx_new(nullptr);
		files_struct fsp {};
		fsp.conn = c_.conn();
		fsp.fsp_name = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
		fsp.fd = -1;
		int rc = 0;
		int fd = smb_vfs_call_openat(top(), cwd(), fsp.fsp_name, &fsp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0) {
			rc = errno;
		} else {
			fsp.fd = fd;
			if (smb_vfs_call_pwrite(top(), &fsp, data.data(), data.size(), 0) !=
			    static_cast<ssize_t>(data.size()))
				rc = errno;
			smb_vfs_call_close(top(), &fsp);
		}
		memctx_free(ctx);
		return rc;
	}

private:
	template <typename F> int call_path(const std::string &path, F &&f)
	{
		MEM_CTX *ctx = memctx_new(nullptr);
		smb_filename *rec = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
		int rc = f(rec) == 0 ? 0 : errno;
		memctx_free(ctx);
		return rc;
	}

	kolvar::Connection &c_;
	MEM_CTX *frame_;
};

class SnapshotChurn : public testing::TestWithParam<Road> {};

TEST_P(SnapshotChurn, ReadersSeeTheRightSnapshotOrACleanError)
{
	if (auto why = security::road_unavailable(GetParam()))
		GTEST_SKIP() << *why;
	Site site(GetParam());
	site.mkdir("d");
	site.write("d/f", "live");

	int saved_level = debuglevel_get_class(DBGC_VFS);
	debuglevel_set_class(DBGC_VFS, 10);
	kolvar::log::Capture log; // the traces of every thread, kept off stderr
	const size_t live_before = memctx_live_count();

	Ledger ledger;
	std::atomic<bool> stop {false};
	std::mutex failures_mu;
	std::vector<std::string> failures;
	auto failure = [&](const std::string &what) {
		std::lock_guard lock(failures_mu);
		if (failures.size() < 20)
			failures.push_back(what);
	};
	std::atomic<long> reads_ok {0}, reads_failed {0}, listings {0};
	std::map<int, long> seen_errors; // under failures_mu
	auto seen = [&](int err) {
		std::lock_guard lock(failures_mu);
		seen_errors[err]++;
	};

	auto churner = [&] {
		auto conn = site.connect_as(kolvar::Identity::current());
		conn->allow_snapshot_changes(true); // the administrator's connection
		Client c(*conn);
		std::vector<std::pair<std::string, time_t>> alive;
		for (int n = 0; n < kMaxSnapshots && !stop; n++) {
			std::string name = "snap" + std::to_string(n);
			std::string content = "content of " + name;
			if (int err = c.write("d/f", content); err != 0)
				return failure("live write: " + std::string(std::strerror(err)));
			ledger.taking(content);
			if (int err = c.mkdir("d/.snap/" + name); err != 0)
				return failure("taking " + name + ": " + std::strerror(err));
			std::string btime;
			if (int err = c.getxattr("d/.snap/" + name, "ceph.snap.btime", &btime); err != 0)
				return failure("birth time of " + name + ": " + std::strerror(err));
			time_t secs = static_cast<time_t>(std::strtoll(btime.c_str(), nullptr, 10));
			ledger.taken(secs, content);
			alive.emplace_back(name, secs);
			if (alive.size() > kKeep) {
				auto [old, old_secs] = alive.front();
				alive.erase(alive.begin());
				ledger.removed(old_secs);
				if (int err = c.rmdir("d/.snap/" + old); err != 0)
					return failure("removing " + old + ": " + std::strerror(err));
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(40));
		}
		for (auto &[name, secs] : alive)
			c.rmdir("d/.snap/" + name);
	};

	auto reader = [&](int id) {
		auto conn = site.connect_as(kolvar::Identity::current());
		Client c(*conn);
		std::mt19937 rng(static_cast<unsigned>(id));
		while (!stop) {
			std::optional<time_t> secs = ledger.pick(rng);
			if (!secs) {
				std::this_thread::yield();
				continue;
			}
			NTTIME t = unix_to_nt_time(*secs);
			if (int err = c.stat("d/f", t); err != 0 && !clean_errno(err))
				failure("stat: " + std::string(std::strerror(err)));
			auto [data, err] = c.read("d/f", t);
			if (data) {
				reads_ok++;
				if (!ledger.holds(*secs, *data))
					failure("read \"" + *data + "\" for " + gmt_label(*secs));
			} else {
				reads_failed++;
				seen(err);
				if (!clean_errno(err))
					failure("read: " + std::string(std::strerror(err)));
			}
			if (rng() % 3 == 0) {
				listings++;
				auto [labels, lerr] = c.labels("d");
				if (lerr != 0 && !clean_errno(lerr))
					failure("listing: " + std::string(std::strerror(lerr)));
				for (const std::string &l : labels)
					if (!ledger.known_label(l))
						failure("listing holds " + l);
			}
		}
	};

	std::vector<std::thread> threads;
	threads.emplace_back(churner);
	for (int i = 0; i < kReaders; i++)
		threads.emplace_back(reader, i + 1);
	std::this_thread::sleep_for(kRunFor);
	stop = true;
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(memctx_live_count(), live_before) << "allocations outlived the threads";
	debuglevel_set_class(DBGC_VFS, saved_level);
	for (const std::string &f : failures)
		ADD_FAILURE() << f;
	EXPECT_GE(ledger.count(), 2u) << "too few snapshots were taken to test anything";
	EXPECT_GT(reads_ok.load(), 0) << "no read of a previous version succeeded";
	std::string errors;
	for (const auto &[err, n] : seen_errors)
		errors += " " + std::string(strerrorname_np(err)) + "=" + std::to_string(n);
	std::printf("[churn] %s: %zu snapshots in %zu seconds, %ld reads ok, %ld failed (%s), %ld listings\n",
		    security::road_name(GetParam()), ledger.count(), ledger.seconds(), reads_ok.load(),
		    reads_failed.load(), errors.c_str(), listings.load());
}

INSTANTIATE_TEST_SUITE_P(Roads, SnapshotChurn, testing::Values(ROADS),
			 [](const testing::TestParamInfo<Road> &i) { return security::road_name(i.param); });

} // namespace
} // namespace concurrency
