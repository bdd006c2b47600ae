#include "progress.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "output.hpp"

namespace kolvar::cli {

Progress::Progress(std::optional<uint64_t> total)
	: total_(total), terminal_(isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress()
{
	if (drawn_) {
		draw();
		fputc('\n', stderr);
	}
}

void Progress::advance(uint64_t bytes)
{
	done_ += bytes;
	if (!terminal_ || (total_ ? *total_ : done_) < large)
		return;
	auto now = std::chrono::steady_clock::now();
	if (drawn_ && now - last_ < std::chrono::milliseconds(100))
		return;
	last_ = now;
	draw();
}

void Progress::draw()
{
	drawn_ = true;
	std::string done = human_size(static_cast<double>(done_));
	if (!total_ || *total_ == 0) {
		fprintf(stderr, "\rrestoring: %s copied   ", done.c_str());
		return;
	}
	constexpr int width = 40;
	double part = static_cast<double>(done_) / static_cast<double>(*total_);
	if (part > 1)
		part = 1;
	int filled = static_cast<int>(part * width);
	std::string bar(static_cast<size_t>(filled), '#');
	bar.resize(width, ' ');
	fprintf(stderr, "\r[%s] %3d%%  %s / %s   ", bar.c_str(), static_cast<int>(part * 100),
		done.c_str(), human_size(static_cast<double>(*total_)).c_str());
	fflush(stderr);
}

} // namespace kolvar::cli
