#include "terminal.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kolvar::clitest {

Terminal::Terminal(const std::vector<std::string> &argv, const std::string &home)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
	if (pid_ < 0)
		throw std::runtime_error("forkpty failed");
	if (pid_ == 0) {
		setenv("HOME", home.c_str(), 1);
		setenv("TERM", "dumb", 1);
		execv(args[0], args.data());
		_exit(127);
	}
}

Terminal::~Terminal()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (fd_ >= 0)
		close(fd_);
}

void Terminal::type(const std::string &keys)
{
	for (std::size_t done = 0; done < keys.size();) {
		ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
		if (n < 0 && errno != EINTR)
			throw std::runtime_error("cannot type to the terminal");
		done += n > 0 ? static_cast<std::size_t>(n) : 0;
	}
}

// Read what is there within seconds; false once the program closed it.
bool Terminal::pump(double seconds)
{
	struct pollfd p = {fd_, POLLIN, 0};
	int rc = poll(&p, 1, static_cast<int>(seconds * 1000));
	if (rc <= 0)
		return rc == 0 || errno == EINTR;
	char buf[4096];
	ssize_t n = read(fd_, buf, sizeof buf);
	if (n <= 0)
		return false;
	screen_.append(buf, static_cast<std::size_t>(n));
	return true;
}

bool Terminal::line_mode() const
{
	struct termios t {};
	return tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

bool Terminal::wait_for(const std::string &text, double seconds)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	for (;;) {
		auto at = screen_.find(text, seen_);
		if (at != std::string::npos) {
			seen_ = at + text.size();
			// The line editor writes its prompt a moment before it
			// puts the terminal into character mode; keys typed in
			// between go through line mode (an EOF there reaches it
			// as a NUL). A person never types that fast: wait as long.
			if (text.ends_with("> "))
				while (line_mode() && std::chrono::steady_clock::now() < deadline && pump(0.001))
					;
			return true;
		}
		if (std::chrono::steady_clock::now() >= deadline || !pump(0.05))
			return false;
	}
}

int Terminal::finish(double seconds)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	int status = 0;
	while (waitpid(pid_, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= deadline) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			pid_ = -1;
			return -1;
		}
		pump(0.05);
	}
	pid_ = -1;
	for (;;) {
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, 0) <= 0 || !pump(0))
			break;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kolvar::clitest
