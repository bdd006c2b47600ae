// "posix:timeout" without a cluster: closing a TCP socket that lingers
// with data its peer does not take blocks in the kernel, as a close (a
// flush) on a mount whose daemon stopped answering does. The caller gets
// ETIMEDOUT after the timeout and one line; while the call is stuck every
// request fails at once the same way; once it returns the connection works
// again. A connection that ends while its call is stuck leaves the worker
// to end by itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <kolvar/config.hpp>
#include <kolvar/log_capture.hpp>

#include "posix_fixture.hpp"
#include "vfs_posix.hpp"

namespace posix_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much later than the timeout a caller may get its answer, and how
// fast "at once" is, on a loaded machine.
constexpr auto kSlack = 1500ms;
constexpr auto kAtOnce = 200ms;

size_t thread_count()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
		n++;
	return n;
}

// Polls cond every 10 ms for up to limit.
template <typename Cond> bool eventually(Cond &&cond, Clock::duration limit = 10s)
{
	auto end = Clock::now() + limit;
	while (!cond()) {
		if (Clock::now() >= end)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

// A TCP connection on loopback whose sending end, once closed, lingers
// until its peer takes what was sent: the peer takes nothing until drain().
class Lingering {
public:
	Lingering()
	{
		int small = 4096;
		UniqueSock l(::socket(AF_INET, SOCK_STREAM, 0));
		::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (::bind(l.fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(l.fd, 1) != 0 ||
		    ::getsockname(l.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
			return;
		sender_ = ::socket(AF_INET, SOCK_STREAM, 0);
		::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
		if (::connect(sender_, reinterpret_cast<sockaddr *>(&a), len) != 0)
			return;
		peer_.fd = ::accept(l.fd, nullptr, nullptr);
		::fcntl(sender_, F_SETFL, O_NONBLOCK);
		::fcntl(peer_.fd, F_SETFL, O_NONBLOCK);
		char buf[4096] = {};
		while (::write(sender_, buf, sizeof(buf)) > 0) {
		}
		linger lg{1, 5};
		ready_ = ::setsockopt(sender_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 && peer_.fd >= 0;
	}
	bool ready() const { return ready_; }
	// The descriptor whose close lingers; the closer owns it.
	int sender() const { return sender_; }
	// The peer takes everything: the lingering close returns.
	void drain()
	{
		char buf[4096];
		auto end = Clock::now() + 5s;
		while (Clock::now() < end) {
			ssize_t n = ::read(peer_.fd, buf, sizeof(buf));
			if (n == 0)
				return; // the sender's FIN: its close is done
			if (n < 0)
				std::this_thread::sleep_for(5ms);
		}
	}

private:
	struct UniqueSock {
		explicit UniqueSock(int f = -1) : fd(f) {}
		~UniqueSock()
		{
			if (fd >= 0)
				::close(fd);
		}
		int fd;
	};
	int sender_ = -1;
	UniqueSock peer_;
	bool ready_ = false;
};

// valgrind's memcheck makes a close() as a call that cannot block, holding
// every other thread of the program until it returns: no caller can stop
// waiting for a lingering close under it.
bool under_memcheck()
{
	const char *preload = getenv("LD_PRELOAD");
	return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

class Bounded : public PosixShare {
protected:
	void SetUp() override
	{
		if (under_memcheck())
			GTEST_SKIP() << "memcheck runs a close as a call that cannot block";
		PosixShare::SetUp();
	}
	std::string share_options() const override { return "posix:timeout = 1\n"; }

	// Closes the lingering socket through the chain as an open file of the
	// connection. Returns how long the caller waited; errno set.
	Clock::duration close_stuck(Lingering &sock, int &rc)
	{
		OpenFile f("file");
		f.fsp.conn = conn_->conn();
		f.fsp.fd = sock.sender();
		auto start = Clock::now();
		rc = smb_vfs_call_close(top(), f.get());
		return Clock::now() - start;
	}

	size_t lines_with(const kolvar::log::Capture &cap, const std::string &text)
	{
		size_t n = 0;
		for (const auto &r : cap.records())
			n += r.text.find(text) != std::string::npos;
		return n;
	}
};

constexpr const char *kLine = "share \"share\": no answer from the file system within 1 s";

TEST_F(Bounded, AStuckCallTimesOutLaterOnesFailAtOnceAndTheConnectionComesBack)
{
	dir_.write("file", "kept");
	Lingering sock;
	ASSERT_TRUE(sock.ready());
	kolvar::log::Capture cap;

	int rc = 0;
	auto waited = close_stuck(sock, rc);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	EXPECT_GE(waited, 1s);
	EXPECT_LT(waited, 1s + kSlack);
	EXPECT_EQ(lines_with(cap, kLine), 1u);

	// The call is still stuck: no second thread is stuck behind it.
	const size_t threads = thread_count();
	for (int i = 0; i < 3; i++) {
		struct stat sb;
		auto start = Clock::now();
		EXPECT_EQ(stat("file", &sb), -1);
		EXPECT_EQ(errno, ETIMEDOUT);
		EXPECT_LT(Clock::now() - start, kAtOnce);
	}
	EXPECT_EQ(lines_with(cap, kLine), 4u);
	EXPECT_EQ(thread_count(), threads);

	sock.drain();
	struct stat sb;
	EXPECT_TRUE(eventually([&] { return stat("file", &sb) == 0; }));
	EXPECT_EQ(read_file("file"), "kept");
	EXPECT_EQ(write_file("new", "after"), 0);
	EXPECT_EQ(dir_.read("new"), "after");
}

TEST_F(Bounded, AConnectionEndedWhileItsCallIsStuckLeavesTheWorkerToEnd)
{
	Lingering sock;
	ASSERT_TRUE(sock.ready());
	const size_t threads = thread_count();
	int rc = 0;
	close_stuck(sock, rc);
	ASSERT_EQ(rc, -1);
	ASSERT_EQ(errno, ETIMEDOUT);
	conn_.reset(); // the connection's state is gone while the call waits
	sock.drain();
	// The worker returns, touches nothing of the connection, and ends.
	EXPECT_TRUE(eventually([&] { return thread_count() < threads; }));
}

// Each accepted text and what it makes of the connection.
TEST(PosixTimeoutOption, OnlyANumberOfSecondsIsAccepted)
{
	struct Case {
		const char *value;
		bool connects;
	} cases[] = {
		{"0", true}, {"5", true}, {"86400", true}, {"-1", false},
		{"86401", false}, {"5s", false}, {"", false}, {"x", false},
	};
	for (const auto &c : cases) {
		TempDir dir;
		ASSERT_EQ(vfs_posix_register(), NT_STATUS_OK);
		kolvar::param::load_string("[share]\npath = " + dir.path() +
					   "\nvfs objects = posix\nposix:timeout = " + c.value + "\n");
		bool connected = false;
		try {
			connected = kolvar::Connection::open("share", kolvar::Identity::current()) != nullptr;
		} catch (const std::exception &) {
		}
		EXPECT_EQ(connected, c.connects) << "posix:timeout = " << c.value;
		kolvar::param::reset();
	}
}

} // namespace
} // namespace posix_test
