// Running a program the way a user does, capturing what it prints.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kolvar::clitest {

struct Outcome {
	int exit_code = -1; // -1: ended by a signal (see signal)
	int signal = 0;
	std::string out;
	std::string err;
};

// What runs beside the program: its pid, and a flag set once it has ended.
using Alongside = std::function<void(pid_t, const std::atomic<bool> &ended)>;

// Run argv[0] with argv, stdin from stdin_file, stdout and stderr captured;
// alongside, when given, runs in a thread of its own meanwhile.
Outcome run_program(const std::vector<std::string> &argv, const Alongside &alongside = {},
		    const std::string &stdin_file = "/dev/null");

// An alongside that kills the program with SIGKILL when it has not ended
// within seconds (so a test of "never blocks" fails instead of hanging).
Alongside kill_after(double seconds);

} // namespace kolvar::clitest
