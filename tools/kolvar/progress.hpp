// A progress bar on stderr for long copies, drawn only when stderr is a
// terminal and the copy is large, so scripts and logs never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kolvar::cli {

class Progress {
public:
	// Copies from this size on get a bar.
	static constexpr uint64_t large = 16u << 20;

	// total: the bytes to copy, nothing when unknown (then a running count
	// is shown once the copy has become large).
	explicit Progress(std::optional<uint64_t> total);
	~Progress();
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	void advance(uint64_t bytes);

private:
	void draw();

	std::optional<uint64_t> total_;
	uint64_t done_ = 0;
	bool terminal_;
	bool drawn_ = false;
	std::chrono::steady_clock::time_point last_ {};
};

} // namespace kolvar::cli
