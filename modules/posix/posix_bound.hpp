// "posix:timeout": a share whose file system may stop answering (a FUSE or
// kernel mount of CephFS waiting on a paused MDS or OSD, a hung NFS
// server) runs every request of a connection on the connection's lane
// (modules/lane), and the caller waits no longer than the timeout. Past it
// the caller gets ETIMEDOUT and one line naming the share and who did not
// answer; while that call is still stuck every request of the connection
// fails at once the same way, and once it returns the next request starts
// a new worker. Off by default: a share without the option calls the layer
// directly, as before.
//
// The operations themselves do not know: the table (posix_table.cpp) goes
// through bounded<>, and on the worker every blocking system call the layer
// makes goes through its wrapper (posix_syscalls.cpp, linked with
// --wrap), which copies what it reads and writes so that the call itself
// touches only the worker's own memory.
#pragma once

#include <chrono>
#include <type_traits>
#include <memory>
#include <string>

#include <kolvar/ntstatus.h>

#include "lane.hpp"
#include "posix_private.hpp"

namespace kolvar::posix {

// What a request waits on, for the line that says it did not answer.
enum class Waits { metadata, data };

struct Bound {
	std::string share;
	int timeout = 0;                   // seconds
	const char *metadata = "file system"; // who answers metadata calls
	const char *data = "file system";     // who answers reads and writes
	std::unique_ptr<lane::Lane> lane;
	pid_t pid = 0; // the process the worker runs in

	// The share's "posix:timeout": 0 with out empty when it is off, a
	// negated errno when it is no number of seconds.
	static int of_share(const vfs_handle_struct *handle, const char *service,
			    std::unique_ptr<Bound> &out);
	// Says that the file system did not answer a request waiting on w.
	void report(Waits w) const;
	// Whether a request may start: not while a call that ran past the
	// deadline is still stuck; a new worker once it returned.
	bool ready();
	// Names who answers from the kind of file system mounted at path (a
	// Ceph mount: its MDS and OSDs), read from the mount table alone.
	void learn_names(const char *path);

	// body() as one request on the lane, its result or fail with errno set.
	template <typename R, typename Body> R run(Waits w, R fail, Body &&body)
	{
		if (!ready()) {
			report(w);
			errno = ETIMEDOUT;
			return fail;
		}
		R out = fail;
		auto task = [&] {
			OnWorker marked;
			R r = body();
			if (!lane::Lane::given_up()) // else the caller's frame is gone
				out = r;
		};
		if (!lane->run(task, std::chrono::seconds(timeout))) {
			report(w);
			errno = ETIMEDOUT;
			return fail;
		}
		return out;
	}

	// Marks the worker's thread as running a request, for the wrappers.
	struct OnWorker {
		OnWorker();
		~OnWorker();
	};
};

// What an operation returns when it could not run in time.
template <typename R> R timed_out()
{
	if constexpr (std::is_same_v<R, NTSTATUS>)
		return map_nt_error_from_unix(ETIMEDOUT);
	else if constexpr (std::is_pointer_v<R>)
		return nullptr;
	else
		return static_cast<R>(-1);
}

// An operation of the table, on the connection's lane when the share is
// bounded, else called as it is. A request made by one already on the
// worker (a layer above calling down again) runs inline.
template <auto Fn, Waits W = Waits::metadata> struct Bounded;

template <typename R, typename H, typename... A, R (*Fn)(H *, A...), Waits W>
struct Bounded<Fn, W> {
	static R call(H *handle, A... args)
	{
		auto *st = handle != nullptr ? static_cast<ConnState *>(handle->data) : nullptr;
		Bound *b = st != nullptr ? st->bound.get() : nullptr;
		if (b == nullptr || lane::Lane::on_worker())
			return Fn(handle, args...);
		return b->run(W, timed_out<R>(), [&] { return Fn(handle, args...); });
	}
};

template <auto Fn, Waits W = Waits::metadata> inline constexpr auto bounded = &Bounded<Fn, W>::call;

// posix_close on the lane: a close whose flush outlives the caller returns
// straight to the lane (posix_syscalls.cpp).
int bounded_close(vfs_handle_struct *handle, files_struct *fsp);

// posix_connect, on a lane of its own when the share is bounded; the lane
// becomes the connection's.
int bounded_connect(vfs_handle_struct *handle, const char *service, const char *user);

} // namespace kolvar::posix
