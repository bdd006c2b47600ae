#include "lane.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kolvar::lane {

struct Lane::State {
	// Held by the worker while it runs a task, but in a Window; the caller
	// gives up only holding it.
	std::mutex mu;
	std::condition_variable work_cv, done_cv;
	void (*task)(void *) = nullptr;
	void *arg = nullptr;
	// Tasks handed over and ended, by number: a caller and a worker that
	// are both on a processor meet on these without sleeping.
	std::atomic<uint32_t> handed{0}, ended{0};
	std::atomic<bool> sleeping{false}; // the worker waits on work_cv
	bool stop = false;                 // under mu
	bool abandoned = false;            // under mu
	int err = 0;                       // the ended task's errno
	std::atomic<bool> gone{false};     // the worker ended
	std::shared_ptr<void> keep;
	std::thread worker;
};

namespace {

// How long each side looks for the other before it sleeps: requests come
// back to back, and a thread woken from sleep costs tens of microseconds
// on a busy machine, more than most requests themselves.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
constexpr auto kCallerSpin = std::chrono::microseconds(100);

thread_local Lane::State *current = nullptr;

// Whether done() held within limit, looked at in a tight loop that lets
// other threads run now and then.
template <typename Done> bool spin_until(Done &&done, std::chrono::steady_clock::duration limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	for (unsigned i = 1;; i++) {
		if (done())
			return true;
		if (i % 64 == 0) {
			if (std::chrono::steady_clock::now() >= end)
				return false;
			std::this_thread::yield();
		} else {
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#endif
		}
	}
}

void work(std::shared_ptr<Lane::State> s)
{
	current = s.get();
	uint32_t seen = 0;
	std::unique_lock lock(s->mu, std::defer_lock);
	for (;;) {
		auto handed = [&] { return s->handed.load() != seen; };
		spin_until(handed, kWorkerSpin);
		lock.lock();
		if (!handed() && !s->stop) {
			s->sleeping = true;
			s->work_cv.wait(lock, [&] { return handed() || s->stop; });
			s->sleeping = false;
		}
		if (s->stop)
			break;
		seen = s->handed.load();
		errno = 0;
		try {
			s->task(s->arg);
		} catch (const Abandoned &) {
		}
		if (s->abandoned)
			break;
		s->err = errno;
		// From here on nothing of the caller's is touched.
		s->ended.store(seen);
		s->done_cv.notify_one();
		lock.unlock();
	}
	current = nullptr;
	// What an abandoned lane kept (the cephfs layer's mount) ends here, on
	// its own thread, when this was the last reference: its unmount may
	// wait for the cluster too.
	std::shared_ptr<void> keep = std::move(s->keep);
	lock.unlock();
	keep.reset();
	s->gone.store(true);
}

} // namespace

Lane::Lane(std::shared_ptr<void> keep) : s_(std::make_shared<State>())
{
	s_->keep = std::move(keep);
	s_->worker = quiet_thread([s = s_] { work(s); });
}

Lane::~Lane()
{
	std::unique_lock lock(s_->mu);
	if (s_->abandoned) {
		s_->worker.detach();
		return;
	}
	s_->stop = true;
	s_->work_cv.notify_one();
	lock.unlock();
	s_->worker.join();
}

bool Lane::run(void (*task)(void *), void *arg, std::chrono::steady_clock::duration limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	State &s = *s_;
	s.task = task;
	s.arg = arg;
	const uint32_t n = s.handed.load() + 1;
	s.handed.store(n);
	// A worker that went to sleep looked at `handed` under the lock first.
	if (s.sleeping.load()) {
		std::lock_guard lock(s.mu);
		s.work_cv.notify_one();
	}
	auto ended = [&] { return s.ended.load() == n; };
	if (!spin_until(ended, kCallerSpin)) {
		std::unique_lock lock(s.mu);
		// The worker holds the lock but in a libcephfs call: the wait can
		// end only where the task touches none of the caller's memory.
		if (!s.done_cv.wait_until(lock, deadline, ended)) {
			s.abandoned = abandoned_ = true;
			return false;
		}
	}
	errno = s.err;
	return true;
}

std::thread quiet_thread(std::function<void()> fn)
{
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old); // the new thread inherits the mask
	std::thread t;
	try {
		t = std::thread(std::move(fn));
	} catch (...) {
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		throw;
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return t;
}

bool Lane::on_worker()
{
	return current != nullptr;
}

bool Lane::given_up()
{
	return current != nullptr && current->abandoned;
}

void Lane::leave(Leaving how)
{
	State *s = current;
	if (s == nullptr || !s->abandoned)
		abort(); // a caller still waits, or no lane at all
	current = nullptr;
	std::shared_ptr<void> keep = std::move(s->keep);
	keep.reset();
	s->gone.store(true);
	if (how == Leaving::exit)
		pthread_exit(nullptr); // the worker loop's unwinding lets go of the lock
	s->mu.unlock();
	for (;;)
		pause(); // every signal is blocked: never returns
}

bool Lane::finished() const
{
	return abandoned_ && s_->gone.load();
}

Window::Window()
{
	if (current != nullptr)
		current->mu.unlock();
}

void Window::close()
{
	if (!end())
		throw Abandoned{};
}

bool Window::end()
{
	if (current == nullptr)
		return true;
	current->mu.lock();
	return !current->abandoned;
}

} // namespace kolvar::lane
