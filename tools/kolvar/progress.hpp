// Progress of a long restore on stderr, in files and bytes with an
// estimate of the time left; drawn only when stderr is a terminal, so
// scripts and logs never see it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kolvar::cli {

class Progress {
public:
	// Whether a display would be seen (stderr is a terminal); sizing a tree
	// up front costs a walk, taken only then.
	static bool wanted();

	Progress(uint64_t files, uint64_t bytes);
	// Ends the line drawn, if any.
	~Progress();
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	void advance(uint64_t files, uint64_t bytes);
	// Whether a line was drawn (the run lasted long enough to show one).
	bool drawn() const { return drawn_; }

private:
	void draw();

	uint64_t total_files_, total_bytes_;
	uint64_t files_ = 0, bytes_ = 0;
	bool drawn_ = false;
	std::chrono::steady_clock::time_point start_, last_ {};
};

} // namespace kolvar::cli
