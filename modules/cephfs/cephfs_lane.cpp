#include "cephfs_lane.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kolvar::cephfs {

struct Lane::State {
	std::mutex mu; // held by the worker while it runs a task, but in a Window
	std::condition_variable work_cv, done_cv;
	void (*task)(void *) = nullptr;
	void *arg = nullptr;
	bool has_task = false;
	bool done = false;
	bool stop = false;
	bool abandoned = false;
	int err = 0;
	std::shared_ptr<Mount> mount;
	std::thread worker;
};

namespace {

thread_local Lane::State *current = nullptr;

void work(std::shared_ptr<Lane::State> s)
{
	std::unique_lock lock(s->mu);
	current = s.get();
	for (;;) {
		s->work_cv.wait(lock, [&] { return s->has_task || s->stop; });
		if (s->stop)
			break;
		s->has_task = false;
		errno = 0;
		try {
			s->task(s->arg);
		} catch (const Abandoned &) {
		}
		if (s->abandoned)
			break;
		s->err = errno;
		s->done = true;
		s->done_cv.notify_one();
	}
	current = nullptr;
	// An abandoned mount ends here, on its own thread, when this was the
	// last reference: its unmount may wait for the cluster too.
	std::shared_ptr<Mount> mount = std::move(s->mount);
	lock.unlock();
	mount.reset();
}

} // namespace

Lane::Lane(std::shared_ptr<Mount> mount) : s_(std::make_shared<State>())
{
	s_->mount = std::move(mount);
	s_->worker = std::thread(work, s_);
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
	std::unique_lock lock(s_->mu);
	s_->task = task;
	s_->arg = arg;
	s_->has_task = true;
	s_->done = false;
	s_->work_cv.notify_one();
	// The worker holds the lock but in a libcephfs call: the wait can end
	// only where the task touches none of the caller's memory.
	if (!s_->done_cv.wait_for(lock, limit, [&] { return s_->done; })) {
		s_->abandoned = abandoned_ = true;
		return false;
	}
	errno = s_->err;
	return true;
}

bool Lane::on_worker()
{
	return current != nullptr;
}

Window::Window()
{
	if (current != nullptr)
		current->mu.unlock();
}

void Window::close()
{
	if (current == nullptr)
		return;
	current->mu.lock();
	if (current->abandoned)
		throw Abandoned{};
}

} // namespace kolvar::cephfs
