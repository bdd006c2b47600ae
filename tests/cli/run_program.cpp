/*
 * Starts a program with posix_spawn, collects its stdout and stderr through two pipes until both
 * reach end of file, then reaps it and turns the wait status into an Outcome. An optional callback
 * gets the pid and a flag in a thread of its own; kill_after builds one that acts as a time limit.
 * The order is fixed: drain, wait, set the flag, join.
 */
#include "run_program.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kolvar::clitest {
namespace {

struct Pipe {
	int fd[2] = {-1, -1};
	Pipe()
	{
		// Close-on-exec keeps these descriptors out of the child, apart from the copies dup2 makes
		// at 1 and 2.
		if (pipe2(fd, O_CLOEXEC) != 0)
			throw std::runtime_error(std::string("pipe: ") + strerror(errno));
	}
	~Pipe()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void close_end(int i)
	{
		close(fd[i]);
		// Marks the end as closed, so the destructor does not close it again.
		fd[i] = -1;
	}
};

} // namespace

Outcome run_program(const std::vector<std::string> &argv, const Alongside &alongside,
		    const std::string &stdin_file)
{
	Pipe out, err;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		throw std::runtime_error("cannot run " + argv[0] + ": " + strerror(rc));
	// While the parent holds a write end, the reads below cannot reach end of file.
	out.close_end(1);
	err.close_end(1);
	std::atomic<bool> ended {false};
	std::thread beside;
	if (alongside)
		beside = std::thread([&] { alongside(pid, ended); });

	Outcome result;
	struct pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_count = 2;
	char buf[65536];
	while (open_count > 0) {
		// Both pipes are watched together, since a child blocked on one full pipe would never
		// finish writing to the other.
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				// poll ignores a negative descriptor; the real one is still closed by its Pipe.
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// Set before the join, because the callback may be waiting for it.
	ended = true;
	if (beside.joinable())
		beside.join();
	if (WIFEXITED(status))
		result.exit_code = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.signal = WTERMSIG(status);
	return result;
}

Alongside kill_after(double seconds)
{
	return [seconds](pid_t pid, const std::atomic<bool> &ended) {
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::duration<double>(seconds);
		while (!ended && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!ended)
			kill(pid, SIGKILL);
	};
}

} // namespace kolvar::clitest
