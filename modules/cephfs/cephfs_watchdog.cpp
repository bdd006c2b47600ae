/*
 * One thread sleeps until the outermost begin() sets a deadline, then aborts the mount if a
 * request is still open when it passes. Callers and thread share their state under mu_, which the
 * thread releases only while waiting or aborting. After an abort it idles until watch() has
 * cleared aborted_ and a new request begins.
 */
#include "cephfs_watchdog.hpp"

namespace kolvar::cephfs {

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { run(); }) {}

Watchdog::~Watchdog()
{
	{
		std::lock_guard lock(mu_);
		stop_ = true;
	}
	cv_.notify_all();
	thread_.join();
}

bool Watchdog::watch(ceph_mount_info *m)
{
	std::unique_lock lock(mu_);
	bool settled = cv_.wait_for(lock, limit_, [this] { return !aborting_; });
	m_ = m;
	aborted_ = false;
	return settled;
}

void Watchdog::begin()
{
	{
		std::lock_guard lock(mu_);
		if (depth_++ > 0)
			return;
		deadline_ = clock::now() + limit_;
	}
	cv_.notify_all();
}

void Watchdog::end()
{
	// No notify is needed: the thread wakes at the old deadline and rereads depth_ and deadline_.
	std::lock_guard lock(mu_);
	if (depth_ > 0)
		depth_--;
}

bool Watchdog::aborted() const
{
	std::lock_guard lock(mu_);
	return aborted_;
}

void Watchdog::run()
{
	std::unique_lock lock(mu_);
	while (!stop_) {
		if (depth_ == 0 || aborted_ || m_ == nullptr) {
			cv_.wait(lock);
			continue;
		}
		auto deadline = deadline_;
		if (clock::now() < deadline) {
			cv_.wait_until(lock, deadline);
			continue;
		}
		// Not held while aborting: the aborted request returns and ends
		// meanwhile; watch() waits for the abort before the mount changes.
		aborted_ = true;
		aborting_ = true;
		ceph_mount_info *m = m_;
		lock.unlock();
		ceph_abort_conn(m);
		lock.lock();
		aborting_ = false;
		cv_.notify_all();
	}
}

} // namespace kolvar::cephfs
