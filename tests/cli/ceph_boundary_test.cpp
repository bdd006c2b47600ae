// The share boundary on the cephfs road as the issue found it open, through
// the kolvar program on the cluster (label "ceph"): with path = BASE/a,
// links "esc -> BASE/b" and "esc2 -> ../b" must not let any command read,
// write, remove or snapshot anything in BASE/b, and realpath tells where a
// path really leads. With wide links the same links are followed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config_dir.hpp"
#include "test_share.hpp"

namespace kolvar::clitest {
namespace {

namespace fs = std::filesystem;

class CephBoundary : public testing::Test {
protected:
	void SetUp() override
	{
		if (ceph_dir().empty())
			GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
		base_ = "/kolvar-cli-boundary-" + std::to_string(getpid()) + "-" +
			std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
		const std::string dir = ceph_dir();
		const std::string client = "vfs objects = orvane cephfs\n"
					   "ceph:config_file = " + dir + "/ceph.conf\n"
					   "ceph:keyring = " + dir + "/keyring\n"
					   "ceph:user_id = kolvar\n";
		std::ofstream(local_ / "smb.conf")
			<< "[root]\npath = /\n" << client
			<< "[a]\npath = " << base_ << "/a\n" << client
			<< "[wide]\npath = " << base_ << "/a\nwide links = yes\n" << client;
		std::ofstream(local_ / "secret") << "secret";
		std::ofstream(local_ / "mine") << "mine";
		const std::string b = base_.substr(1);
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"mkdir", b}, {"mkdir", b + "/a"}, {"mkdir", b + "/b"}, {"mkdir", b + "/b/sub"},
		      {"put", (local_ / "secret").string(), b + "/b/secret"},
		      {"put", (local_ / "mine").string(), b + "/a/f"},
		      {"ln", "-s", base_ + "/b", b + "/a/esc"}, {"ln", "-s", "../b", b + "/a/esc2"}}) {
			Outcome o = kolvar("root", args);
			ASSERT_EQ(o.exit_code, 0) << o.err;
		}
		Outcome snap = kolvar("a", {"snapshot", "create", ".", "s1"});
		ASSERT_EQ(snap.exit_code, 0) << snap.err;
		Outcome versions = kolvar("a", {"versions", "f"});
		ASSERT_EQ(versions.exit_code, 0) << versions.err;
		label_ = versions.out.substr(0, versions.out.find('\n'));
		outside_ = listing();
	}
	void TearDown() override
	{
		if (base_.empty())
			return;
		kolvar("a", {"snapshot", "rm", ".", "s1"});
	}

	Outcome kolvar(const std::string &share, std::vector<std::string> args) const
	{
		return dir_.kolvar(share, std::move(args));
	}
	// What BASE/b holds, as the root share sees it: names and the secret.
	std::string listing() const
	{
		const std::string b = base_.substr(1) + "/b";
		return kolvar("root", {"ls", b}).out + kolvar("root", {"cat", b + "/secret"}).out;
	}

	ConfigDir dir_;
	const fs::path &local_ = dir_.path();
	std::string base_;
	std::string label_;
	std::string outside_;
};

TEST_F(CephBoundary, NoCommandReachesBeyondTheShare)
{
	const std::string put_from = (local_ / "mine").string();
	for (const char *link : {"esc", "esc2"}) {
		const std::string l = link;
		const std::vector<std::vector<std::string>> commands = {
			{"cat", l + "/secret"},
			{"stat", l + "/secret"},
			{"ls", l + "/sub"},
			{"put", put_from, l + "/new"},
			{"put", put_from, l + "/secret"},
			{"rm", l + "/secret"},
			{"mkdir", l + "/d"},
			{"mv", "f", l + "/f"},
			{"ln", "f", l + "/hl"},
			{"chmod", "777", l + "/secret"},
			{"touch", l + "/secret"},
			{"snapshot", "create", l, "evil"},
			{"restore", label_ + "/f", "--to", l + "/f"},
			{"realpath", l},
		};
		for (const auto &args : commands) {
			std::string shown;
			for (const auto &a : args)
				shown += a + " ";
			SCOPED_TRACE(shown);
			Outcome o = kolvar("a", args);
			EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
			EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
			EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
			EXPECT_EQ(listing(), outside_) << "BASE/b changed";
		}
	}
	// Inside, the same share works.
	Outcome real = kolvar("a", {"realpath", "f"});
	EXPECT_EQ(real.out, base_ + "/a/f\n") << real.err;
}

TEST_F(CephBoundary, WideLinksFollowTheLinks)
{
	for (const char *link : {"esc", "esc2"}) {
		SCOPED_TRACE(link);
		Outcome o = kolvar("wide", {"cat", std::string(link) + "/secret"});
		EXPECT_EQ(o.exit_code, 0) << o.err;
		EXPECT_EQ(o.out, "secret");
		Outcome real = kolvar("wide", {"realpath", link});
		EXPECT_EQ(real.out, base_ + "/b\n") << real.err;
	}
}

} // namespace
} // namespace kolvar::clitest
