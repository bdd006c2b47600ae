// The cephfs layer's lane without a cluster: a task's result and errno
// reach the caller; a caller stops waiting at the deadline while the task
// is inside a call, and the task, once the call returns, touches nothing of
// the caller's and releases the mount; a lane's worker knows it is one and
// takes no signals.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cephfs_client.hpp"
#include "cephfs_lane.hpp"

namespace kolvar::cephfs {
namespace {

using namespace std::chrono_literals;

// A call that blocks until released, as one waiting for a daemon would.
class Gate {
public:
	int pass()
	{
		std::unique_lock lock(mu_);
		entered_ = true;
		cv_.notify_all();
		cv_.wait(lock, [&] { return open_; });
		return -EIO;
	}
	void open()
	{
		std::lock_guard lock(mu_);
		open_ = true;
		cv_.notify_all();
	}
	bool entered()
	{
		std::lock_guard lock(mu_);
		return entered_;
	}

private:
	std::mutex mu_;
	std::condition_variable cv_;
	bool open_ = false;
	bool entered_ = false;
};

int pass_gate(Gate *g)
{
	return g->pass();
}

// Whether the mount was released within a few seconds.
bool released(const std::weak_ptr<Mount> &mount)
{
	for (int i = 0; i < 500 && !mount.expired(); i++)
		std::this_thread::sleep_for(10ms);
	return mount.expired();
}

TEST(CephfsLane, ATaskAnsweredInTimeGivesItsResultAndErrno)
{
	Lane lane(std::make_shared<Mount>());
	for (int round = 0; round < 3; round++) {
		int out = 0;
		bool on_worker = false;
		auto task = [&] {
			on_worker = Lane::on_worker();
			out = 40 + round;
			errno = EIO + round;
		};
		errno = 0;
		ASSERT_TRUE(lane.run(task, 5s));
		EXPECT_EQ(errno, EIO + round);
		EXPECT_EQ(out, 40 + round);
		EXPECT_TRUE(on_worker);
	}
	EXPECT_FALSE(Lane::on_worker());
	EXPECT_FALSE(lane.abandoned());
}

TEST(CephfsLane, ACallerStopsWaitingAndTheTaskTouchesNothingOfItsAfter)
{
	auto mount = std::make_shared<Mount>();
	std::weak_ptr<Mount> watch = mount;
	Gate gate;
	// What the task writes after its call: kept alive past the test's
	// checks, so a write there would be seen rather than corrupt memory.
	auto after = std::make_shared<int>(0);
	{
		Lane lane(std::move(mount));
		int *caller_memory = after.get();
		auto task = [&gate, caller_memory] {
			int rc = blocking(pass_gate, &gate);
			*caller_memory = rc == -EIO ? 1 : 2;
		};
		EXPECT_FALSE(lane.run(task, 200ms));
		EXPECT_TRUE(gate.entered());
		EXPECT_TRUE(lane.abandoned());
	} // the lane goes while its worker is still in the call
	EXPECT_FALSE(watch.expired()) << "the stuck worker keeps the mount";
	gate.open();
	EXPECT_TRUE(released(watch)) << "the worker never let the mount go";
	EXPECT_EQ(*after, 0) << "the task went on after its caller stopped waiting";
}

// A signal for the process (the SIGINT of a terminal) must reach the
// host's own thread, whose blocking read it interrupts, never a worker.
TEST(CephfsLane, AWorkerTakesNoSignals)
{
	Lane lane(std::make_shared<Mount>());
	sigset_t mask;
	sigemptyset(&mask);
	auto task = [&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); };
	ASSERT_TRUE(lane.run(task, 5s));
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH})
		EXPECT_EQ(sigismember(&mask, sig), 1) << "signal " << sig << " not blocked";
	sigset_t mine;
	pthread_sigmask(SIG_BLOCK, nullptr, &mine);
	EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the caller's own mask changed";
}

TEST(CephfsLane, AnIdleLaneEndsItsWorkerWithIt)
{
	auto mount = std::make_shared<Mount>();
	std::weak_ptr<Mount> watch = mount;
	{
		Lane lane(std::move(mount));
		auto task = [] {};
		ASSERT_TRUE(lane.run(task, 5s));
	}
	EXPECT_TRUE(watch.expired()) << "joined, and the mount released";
}

} // namespace
} // namespace kolvar::cephfs
