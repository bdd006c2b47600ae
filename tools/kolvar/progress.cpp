/*
 * Keeps one status line on stderr that is redrawn in place as work is counted. advance adds to the
 * counts and draws when enough time has passed; the destructor draws the final state and ends the
 * line, if one was drawn. Drawing does not check for a terminal, so callers ask wanted first.
 */
#include "progress.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "output.hpp"

namespace kolvar::cli {
namespace {

constexpr auto first_draw = std::chrono::milliseconds(500);
constexpr auto redraw = std::chrono::milliseconds(200);

std::string duration_text(double seconds)
{
	// Rounds to the nearest second: 59.6 gives "1:00" and 3725.4 gives "1:02:05".
	auto s = static_cast<long long>(seconds + 0.5);
	char buf[32];
	if (s >= 3600)
		snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
	return buf;
}

} // namespace

bool Progress::wanted()
{
	return isatty(STDERR_FILENO) == 1;
}

Progress::Progress(uint64_t files, uint64_t bytes)
	: total_files_(files), total_bytes_(bytes), start_(std::chrono::steady_clock::now())
{
}

Progress::~Progress()
{
	if (drawn_) {
		draw();
		fputc('\n', stderr);
	}
}

void Progress::advance(uint64_t files, uint64_t bytes)
{
	files_ += files;
	bytes_ += bytes;
	auto now = std::chrono::steady_clock::now();
	// Short runs draw nothing; long ones a few times a second.
	if (now - start_ < first_draw || (drawn_ && now - last_ < redraw))
		return;
	last_ = now;
	draw();
}

void Progress::draw()
{
	drawn_ = true;
	double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
	// The share of the work done, by bytes where there are any.
	double part = total_bytes_ > 0 ? static_cast<double>(bytes_) / static_cast<double>(total_bytes_)
		      : total_files_ > 0 ? static_cast<double>(files_) / static_cast<double>(total_files_)
					 : 1.0;
	if (part > 1)
		part = 1;
	// Assumes the average speed so far holds: a quarter done in 10 s means 40 in total, so "0:30"
	// left. At 0 there is no speed to go by.
	std::string left = part > 0 && part < 1 ? duration_text(elapsed / part - elapsed) : "-";
	// The trailing spaces cover the end of a longer line drawn before.
	fprintf(stderr, "\r%3d%%  %llu/%llu files  %s / %s  %s left   ", static_cast<int>(part * 100),
		static_cast<unsigned long long>(files_), static_cast<unsigned long long>(total_files_),
		human_size(static_cast<double>(bytes_)).c_str(),
		human_size(static_cast<double>(total_bytes_)).c_str(), left.c_str());
	fflush(stderr);
}

} // namespace kolvar::cli
