// Bounds the requests of one mount that libcephfs itself leaves unbounded
// (those waiting for an MDS): a request still running when its time is up
// has its mount aborted (ceph_abort_conn), which makes it, and every later
// call on that mount, return at once with an error.
#pragma once

#include <cephfs/libcephfs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kolvar::cephfs {

class Watchdog {
public:
	using clock = std::chrono::steady_clock;

	explicit Watchdog(std::chrono::milliseconds limit);
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	// The mount to abort on expiry (nullptr: none); clears an earlier abort.
	// False when an abort of the mount watched so far has not finished
	// within a while: that mount must then not be released.
	bool watch(ceph_mount_info *m);
	// A request begins and ends; requests may nest (the outermost counts).
	void begin();
	void end();
	// Whether the watched mount was aborted.
	bool aborted() const;

private:
	void run();

	const std::chrono::milliseconds limit_;
	mutable std::mutex mu_;
	std::condition_variable cv_;
	ceph_mount_info *m_ = nullptr;
	int depth_ = 0;
	clock::time_point deadline_{};
	bool aborted_ = false;
	bool aborting_ = false; // ceph_abort_conn runs (without the lock)
	bool stop_ = false;
	std::thread thread_; // last: starts once the rest is set up
};

} // namespace kolvar::cephfs
