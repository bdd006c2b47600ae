// A connection's requests on a worker thread of their own, which the
// caller waits for no longer than a deadline. A call into a file system
// that does not answer (libcephfs waiting on an MDS, a system call on a
// FUSE or kernel mount of one) cannot be cut short; on expiry the caller
// stops waiting instead, the lane is abandoned, and the stuck thread ends
// by itself once the call returns, releasing what it keeps alive (the
// cephfs layer's mount).
//
// The caller's memory (its records and buffers, the connection's state)
// is touched by the worker only while the caller waits: the worker holds
// the lane's lock while it runs a request and lets go of it only inside a
// Window, around one blocking call. What such a call reads or writes
// through its arguments must therefore be the worker's own (its stack, or
// buffers it owns), never the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kolvar::lane {

// Thrown by blocking() on a worker whose caller stopped waiting: unwinds
// the request without touching the caller's memory again. Nothing may
// catch it but the worker's loop.
struct Abandoned {};

class Lane {
public:
	// Starts the worker, which keeps its own reference to keep (released
	// on the worker's thread when it ends).
	explicit Lane(std::shared_ptr<void> keep = nullptr);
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
	// An abandoned lane whose worker's call returned and which ended.
	bool finished() const;
	// Whether the calling thread is a lane's worker (a request running
	// another one inline).
	static bool on_worker();
	// Whether the calling thread is a worker whose caller stopped waiting
	// (read outside a Window, where the worker holds the lock).
	static bool given_up();
	// How a worker whose caller gave up ends where it is, when it cannot
	// unwind by throwing Abandoned (through code that is not written to
	// be left by an exception, such as a C library call declared noexcept).
	enum class Leaving {
		exit, // the thread ends (pthread_exit): the frames unwound, as by cancellation
		park, // the thread sleeps for good, touching nothing (inside a destructor)
	};
	// Lets go of what the lane kept, marks it finished and ends the
	// thread as how says. Only on a worker whose caller gave up, outside
	// a Window.
	[[noreturn]] static void leave(Leaving how);

	struct State;

private:
	std::shared_ptr<State> s_;
	bool abandoned_ = false;
};

// The worker's side of one blocking call: lets the caller give up
// meanwhile (the lock released), and throws Abandoned after it if it did.
// On any other thread it does nothing.
class Window {
public:
	Window();
	void close();
	// close() that never throws: false when the caller gave up, and the
	// worker must touch nothing of the caller's again.
	bool end();
};

// Starts fn on a thread that takes no signals (as libcephfs's own threads
// do, and as a thread waiting in a system call must): a signal meant for the host, such as the SIGINT that interrupts its
// read of a terminal, stays with the host's threads.
std::thread quiet_thread(std::function<void()> fn);

// fn(args...), a blocking call, as a window in which the caller may stop
// waiting. The arguments are taken before the window opens.
template <typename Fn, typename... Args> auto blocking(Fn fn, Args... args)
{
	Window w;
	auto rc = fn(args...);
	w.close();
	return rc;
}

} // namespace kolvar::lane
