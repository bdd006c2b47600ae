// A program slowed down from outside, unchanged: stopped and continued in
// turn, it gets a small share of the wall clock, so what it does by the
// clock (a progress display's first line after half a second) happens even
// on a short run.
#pragma once

#include <atomic>

#include "run_program.hpp"

namespace kolvar::clitest {

struct Throttle {
	double run_ms = 1;     // left running this long
	double stop_ms = 100;  // then stopped this long
	int max_rounds = 300;  // bounds: the program runs freely after either
	double max_seconds = 30;
	std::atomic<bool> enough {false}; // set to let the program run freely
	std::atomic<int> rounds {0};      // stops made so far
};

// An alongside (for run_program) that throttles the program until it ends
// or a bound is reached, and always leaves it running.
Alongside throttled(Throttle &t);

} // namespace kolvar::clitest
