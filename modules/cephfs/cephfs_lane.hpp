// The one way a connection's requests reach libcephfs: each request runs
// on its mount's own worker thread, and the caller waits for it no longer
// than the share's deadline. libcephfs (16.2) has no bound for a request
// waiting on an MDS, and ceph_abort_conn waits for the calls in flight, so
// a call cannot be cut short; on expiry the caller stops waiting instead,
// the lane (and its mount) is abandoned, and the stuck thread releases its
// reference to the mount once libcephfs returns.
//
// The caller's memory (its records and buffers, the connection's client)
// is touched by the worker only while the caller waits: the worker holds
// the lane's lock while it runs a request and lets go of it only inside
// blocking(), around one libcephfs call. What such a call reads or writes
// through its arguments must therefore be the worker's own (its stack, or
// buffers it owns), never the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kolvar::cephfs {

class Mount;

// Thrown by blocking() on a worker whose caller stopped waiting: unwinds
// the request without touching the caller's memory again. Nothing may
// catch it but the worker's loop.
struct Abandoned {};

class Lane {
public:
	// Starts the worker, which keeps its own reference to mount.
	explicit Lane(std::shared_ptr<Mount> mount);
	// Stops and joins an idle worker; an abandoned one is left to end by
	// itself when its call returns.
	~Lane();
	Lane(const Lane &) = delete;
	Lane &operator=(const Lane &) = delete;

	// Runs task(arg) on the worker. True when it ended within limit, with
	// the worker's errno in errno; false when the caller stopped waiting,
	// and the lane is abandoned from then on.
	bool run(void (*task)(void *), void *arg, std::chrono::steady_clock::duration limit);
	template <typename F> bool run(F &task, std::chrono::steady_clock::duration limit)
	{
		return run([](void *f) { (*static_cast<F *>(f))(); }, &task, limit);
	}
	bool abandoned() const { return abandoned_; }
	// Whether the calling thread is a lane's worker (a request running
	// another one inline).
	static bool on_worker();

	struct State;

private:
	std::shared_ptr<State> s_;
	bool abandoned_ = false;
};

// The worker's side of one libcephfs call: lets the caller give up
// meanwhile (the lock released), and throws Abandoned after it if it did.
// On any other thread it does nothing.
class Window {
public:
	Window();
	void close();
};

// Starts fn on a thread that takes no signals (as libcephfs's own threads
// do): a signal meant for the host, such as the SIGINT that interrupts its
// read of a terminal, stays with the host's threads.
std::thread quiet_thread(std::function<void()> fn);

// fn(args...), a libcephfs call, as a window in which the caller may stop
// waiting. The arguments are taken before the window opens.
template <typename Fn, typename... Args> auto blocking(Fn fn, Args... args)
{
	Window w;
	auto rc = fn(args...);
	w.close();
	return rc;
}

} // namespace kolvar::cephfs
