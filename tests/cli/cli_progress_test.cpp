// restore's progress display as a person sees it on a terminal: lines of
// files and bytes done out of the totals, with the time left, that only go
// forward and end at the totals, followed by the summary; and nothing of it
// when the output is not a terminal. The restore is throttled from outside
// (stopped and continued in turn) so that it lasts long enough for the
// display to be drawn, the first line coming after half a second.
#include <chrono>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "terminal.hpp"
#include "test_share.hpp"
#include "throttle.hpp"

namespace kolvar::clitest {
namespace {

// Enough files that a restore let run a millisecond in every tenth of a
// second lasts well past the first line even when the machine is busy.
constexpr int dirs = 15, files_per_dir = 100;
constexpr std::size_t file_bytes = 2 * 1024;
// Every object restored, directories included: t and its dirs, the files.
constexpr int objects = 1 + dirs + dirs * files_per_dir;

// What one progress line says.
struct Shown {
	int percent;
	long files, total_files;
	double bytes, total_bytes;
	std::string total_text, left;
};

double size_of(const std::string &value, const std::string &unit)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	double v = std::stod(value);
	for (const char *u : units) {
		if (unit == u)
			return v;
		v *= 1024;
	}
	ADD_FAILURE() << "unknown unit " << unit;
	return 0;
}

// The pieces of the screen between carriage returns and newlines.
std::vector<std::string> segments(const std::string &screen)
{
	std::vector<std::string> out;
	std::string cur;
	for (char ch : screen) {
		if (ch == '\r' || ch == '\n') {
			if (cur.find_first_not_of(' ') != std::string::npos)
				out.push_back(cur);
			cur.clear();
		} else {
			cur += ch;
		}
	}
	if (cur.find_first_not_of(' ') != std::string::npos)
		out.push_back(cur);
	return out;
}

std::optional<Shown> progress_line(const std::string &text)
{
	static const std::regex line(
		R"(^ *(\d+)%  (\d+)/(\d+) files  ([0-9.]+) (\w+) / ([0-9.]+) (\w+)  (\S+) left *$)");
	std::smatch m;
	if (!std::regex_match(text, m, line))
		return std::nullopt;
	return Shown {std::stoi(m[1]), std::stol(m[2]), std::stol(m[3]), size_of(m[4], m[5]),
		      size_of(m[6], m[7]), m[6].str() + " " + m[7].str(), m[8]};
}

std::string human(double bytes)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024 * 1024));
	return buf;
}

class CliProgress : public testing::Test {
protected:
	void SetUp() override
	{
		share.make_dir("t");
		for (int d = 0; d < dirs; d++) {
			std::string dir = "t/d" + std::to_string(d);
			share.make_dir(dir);
			for (int f = 0; f < files_per_dir; f++)
				share.write(dir + "/f" + std::to_string(f), std::string(file_bytes, 'p'));
		}
		label = share.snapshot("t", "one", 1700000000);
	}

	std::vector<std::string> restore_args(const std::string &to) const
	{
		return {"restore", label + "/t", "--to", to};
	}

	TestShare share {Road::local};
	std::string label;
	const double total = static_cast<double>(dirs * files_per_dir * file_bytes);
	const std::string summary = "restored " + std::to_string(dirs * files_per_dir) + " files (" +
				    human(total) + "), " + std::to_string(dirs + 1) +
				    " directories, 0 links";
};

TEST_F(CliProgress, OnATerminalCountsGoForwardToTheTotalsThenTheSummary)
{
	std::vector<std::string> argv = {KOLVAR_CLI_EXE, "-s", share.config(), "share"};
	for (auto &a : restore_args("back"))
		argv.push_back(a);
	Terminal t(argv, share.local_dir());
	Throttle slow;
	std::atomic<bool> ended {false};
	std::thread beside([&, pid = t.pid()] { throttled(slow)(pid, ended); });
	// Slowed down until the first line shows, then let run to its end.
	bool drawn = t.wait_for(" files  ", 40);
	slow.enough = true;
	int status = t.finish(60);
	ended = true;
	beside.join();
	ASSERT_EQ(status, 0) << t.screen();
	EXPECT_TRUE(drawn) << slow.rounds << " stops\n" << t.screen();
	EXPECT_EQ(share.read("back/d2/f99"), std::string(file_bytes, 'p'));

	std::vector<std::string> lines = segments(t.screen());
	std::vector<Shown> shown;
	for (const auto &l : lines)
		if (auto s = progress_line(l))
			shown.push_back(*s);
	// One line drawn on the way at least, and the last one at the end.
	ASSERT_GE(shown.size(), 2u) << slow.rounds << " stops\n" << t.screen();
	bool estimated = false;
	for (std::size_t i = 0; i < shown.size(); i++) {
		SCOPED_TRACE("progress line " + std::to_string(i));
		const Shown &s = shown[i];
		EXPECT_EQ(s.total_files, objects);
		EXPECT_EQ(s.total_text, human(total));
		EXPECT_LE(s.files, s.total_files);
		EXPECT_LE(s.bytes, s.total_bytes);
		if (i > 0) {
			EXPECT_GE(s.files, shown[i - 1].files);
			EXPECT_GE(s.bytes, shown[i - 1].bytes);
			EXPECT_GE(s.percent, shown[i - 1].percent);
		}
		estimated |= std::regex_match(s.left, std::regex(R"(\d+:\d\d(:\d\d)?)"));
	}
	EXPECT_TRUE(estimated) << "no line with an estimate of the time left\n" << t.screen();
	const Shown &last = shown.back();
	EXPECT_EQ(last.files, objects);
	EXPECT_EQ(last.percent, 100);
	EXPECT_EQ(last.left, "-");
	EXPECT_EQ(human(last.bytes), human(total));
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "kolvar: restore: " + summary) << t.screen();
}

TEST_F(CliProgress, NotOnATerminalNothingOfItIsWritten)
{
	// Slowed evenly from start to end, over a second or more: on a
	// terminal, lines would have been drawn.
	Throttle slow;
	slow.run_ms = 3;
	slow.stop_ms = 50;
	slow.max_rounds = 3000;
	slow.max_seconds = 300;
	const auto began = std::chrono::steady_clock::now();
	Outcome r = share.kolvar(restore_args("back"), throttled(slow));
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(share.read("back/d2/f99"), std::string(file_bytes, 'p'));
	EXPECT_GE(took.count(), 1.0) << "the restore ended before it was slowed enough";
	EXPECT_LT(slow.rounds, slow.max_rounds) << "the restore ran freely at its end";
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
}

} // namespace
} // namespace kolvar::clitest
