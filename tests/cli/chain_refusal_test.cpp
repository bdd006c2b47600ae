// kolvar on shares whose chain cannot keep previous versions apart from
// the live tree: a chain with a layer below the bottom layer is refused at
// connect, and a stamped request on a chain that lists no previous versions
// is refused before any layer sees it; the live file stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_dir.hpp"

namespace kolvar::clitest {
namespace {

namespace fs = std::filesystem;

const char *const token = "@GMT-2023.11.14-22.13.20";

class ChainShares : public testing::Test {
protected:
	void SetUp() override
	{
		fs::create_directory(base_ / "share");
		std::ofstream(base_ / "share" / "f.txt") << "live\n";
		std::ofstream conf(base_ / "smb.conf");
		const std::string path = "path = " + (base_ / "share").string() + "\n";
		conf << "[plain]\n" << path << "vfs objects = posix\nposix:emulate snapshots = yes\n"
		     << "[upside]\n" << path << "vfs objects = posix orvane\n"
		     << "[nobottom]\n" << path << "vfs objects = orvane\n";
	}
	Outcome kolvar(const std::string &share, std::vector<std::string> args) const
	{
		return dir_.kolvar(share, std::move(args));
	}
	std::string live() const
	{
		std::ifstream in(base_ / "share" / "f.txt");
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	bool live_exists() const { return fs::exists(base_ / "share" / "f.txt"); }

	ConfigDir dir_;
	const fs::path &base_ = dir_.path();
};

struct Refusal {
	const char *name;
	const char *share;
	std::vector<std::string> args;
	int exit_code;
	std::string err; // exact
};

const std::string no_versions =
	"share plain serves no previous versions (no layer of its \"vfs objects\" lists them)\n";

const Refusal refusals[] = {
	{"CatStamped", "plain", {"cat", std::string(token) + "/f.txt"}, 1,
	 "kolvar: cat: " + std::string(token) + "/f.txt: " + no_versions},
	{"CatAt", "plain", {"cat", "--at", token, "f.txt"}, 1,
	 "kolvar: cat: f.txt: " + no_versions},
	{"RmStamped", "plain", {"rm", std::string(token) + "/f.txt"}, 1,
	 "kolvar: rm: " + std::string(token) + "/f.txt: " + no_versions},
	{"TouchAt", "plain", {"touch", "--at", token, "f.txt"}, 1,
	 "kolvar: touch: f.txt: " + no_versions},
	{"LayerBelowTheBottom", "upside", {"cat", std::string(token) + "/f.txt"}, 1,
	 "kolvar: share upside: layer \"orvane\" stands below the bottom layer \"posix\" in "
	 "\"vfs objects\" (the bottom layer must come last)\n"},
	{"LiveReadOnAChainBelowTheBottom", "upside", {"cat", "f.txt"}, 1, "*"},
	{"NoBottomLayer", "nobottom", {"ls"}, 1, "*"},
};

// By name only: gtest would print the record's bytes, padding included.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class CliProgramRefuses : public ChainShares, public testing::WithParamInterface<Refusal> {};

TEST_P(CliProgramRefuses, AndLeavesTheLiveFile)
{
	const Refusal &r = GetParam();
	Outcome o = kolvar(r.share, r.args);
	EXPECT_EQ(o.exit_code, r.exit_code) << o.err;
	if (r.err == "*") {
		EXPECT_TRUE(o.err.starts_with("kolvar: share " + std::string(r.share) + ": ")) << o.err;
		EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	} else {
		EXPECT_EQ(o.err, r.err);
	}
	EXPECT_EQ(o.out, "");
	ASSERT_TRUE(live_exists());
	EXPECT_EQ(live(), "live\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CliProgramRefuses, testing::ValuesIn(refusals),
			 [](const auto &info) { return std::string(info.param.name); });

// The same share serves the live tree as before.
TEST_F(ChainShares, LiveRequestsOnAChainWithoutPreviousVersionsWork)
{
	Outcome o = kolvar("plain", {"cat", "f.txt"});
	EXPECT_EQ(o.exit_code, 0) << o.err;
	EXPECT_EQ(o.out, "live\n");
}

} // namespace
} // namespace kolvar::clitest
