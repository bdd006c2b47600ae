#include "throttle.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
// This glibc's header declares the functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace kolvar::clitest {

Alongside throttled(Throttle &t)
{
	return [&t](pid_t pid, const std::atomic<bool> &ended) {
		// Signals go through a pidfd: once the program is reaped they
		// fail rather than reach a process that took its number. Where
		// pidfds are unknown (valgrind's memcheck) plain kill, checking
		// first that the program has not ended.
		int fd = pidfd_open(pid, 0);
		auto send = [&](int sig) {
			if (fd >= 0)
				return pidfd_send_signal(fd, sig, nullptr, 0);
			return ended ? -1 : kill(pid, sig);
		};
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::duration<double>(t.max_seconds);
		auto ms = [](double v) { return std::chrono::duration<double, std::milli>(v); };
		while (!ended && !t.enough && t.rounds < t.max_rounds &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(ms(t.run_ms));
			if (send(SIGSTOP) != 0)
				break;
			t.rounds++;
			std::this_thread::sleep_for(ms(t.stop_ms));
			if (send(SIGCONT) != 0)
				break;
		}
		send(SIGCONT);
		if (fd >= 0)
			close(fd);
	};
}

} // namespace kolvar::clitest
