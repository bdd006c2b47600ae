// Running a program the way a user does, capturing what it prints.
#pragma once

#include <string>
#include <vector>

namespace kolvar::clitest {

struct Outcome {
	int exit_code = -1; // -1: ended by a signal (see signal)
	int signal = 0;
	std::string out;
	std::string err;
};

// Run argv[0] with argv, stdin from /dev/null, stdout and stderr captured.
Outcome run_program(const std::vector<std::string> &argv);

} // namespace kolvar::clitest
