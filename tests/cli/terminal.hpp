// A program run on a pseudo-terminal, typed to as a person types, its
// screen read back.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kolvar::clitest {

class Terminal {
public:
	// Run argv[0] on a new terminal (TERM=dumb), with HOME set to home.
	Terminal(const std::vector<std::string> &argv, const std::string &home);
	~Terminal();
	Terminal(const Terminal &) = delete;
	Terminal &operator=(const Terminal &) = delete;

	void type(const std::string &keys);
	// Read the screen until text appears after what earlier waits took
	// (true), or seconds pass or the program ends (false). A prompt (text
	// ending in "> ") also waits for the editor to take the terminal.
	bool wait_for(const std::string &text, double seconds = 20);
	// Everything the program wrote so far.
	const std::string &screen() const { return screen_; }
	pid_t pid() const { return pid_; }
	// Wait for the program to end; its exit status, -1 when it ended by a
	// signal or did not end within seconds (it is killed then).
	int finish(double seconds = 20);

private:
	bool pump(double seconds);
	bool line_mode() const;

	pid_t pid_ = -1;
	int fd_ = -1;
	std::string screen_;
	std::size_t seen_ = 0;
};

} // namespace kolvar::clitest
