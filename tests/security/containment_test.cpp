// Paths that leave the share never reach a previous version outside it.
// Beside the share lie two trees that look like shared directories with
// snapshots of their own, holding a secret: "outside", and "shareX", whose
// name begins with the share's. No stamped request, by absolute or by
// relative path, may return that secret; the host (the kolvar program)
// refuses such paths before any layer sees them. The chain itself passes
// an unstamped path on as it is: vetting those is the host's work.
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

extern "C" {
#include "orvane_private.h"
}

#include "share_site.hpp"

namespace security {
namespace {

// A directory with a file and, on disk, a snapshot directory shaped as the
// emulation shapes one, whose entry has the birth second of stamp.
void plant_tree(const std::string &dir, NTTIME stamp)
{
	std::filesystem::create_directories(dir + "/.snap/s1");
	std::ofstream(dir + "/f") << "outside secret";
	std::ofstream(dir + "/.snap/s1/f") << "outside secret";
	std::string btime = std::to_string(nt_time_to_unix(stamp)) + ".000000000";
	ASSERT_EQ(setxattr((dir + "/.snap/s1").c_str(), "user.ceph.snap.btime", btime.data(),
			   btime.size(), 0),
		  0)
		<< std::strerror(errno);
}

class Containment : public testing::Test {
protected:
	void SetUp() override
	{
		site_ = std::make_unique<Site>(Road::Emulation);
		site_->mkdir("d");
		site_->write("d/f", "inside");
		stamp_ = site_->snapshot("d", "s1");
		parent_ = std::filesystem::path(site_->root()).parent_path().string();
		plant_tree(parent_ + "/outside", stamp_);
		plant_tree(site_->root() + "X", stamp_);
	}

	struct Result {
		int rc;
		int err;
	};
	Result stat(const std::string &path, NTTIME twrp)
	{
		smb_filename *f = site_->fname(path, twrp);
		errno = 0;
		int rc = smb_vfs_call_stat(site_->top(), f);
		return {rc, errno};
	}

	std::unique_ptr<Site> site_;
	NTTIME stamp_ = 0;
	std::string parent_;
};

TEST_F(Containment, TheModuleRefusesAbsoluteParentsOutsideTheShare)
{
	const std::string root = site_->root();
	char parent[ORVANE_PATH_BUF];
	const char *trimmed = nullptr;
	for (const std::string &path : {parent_ + "/outside/f", root + "X/f", parent_ + "/f",
					std::string("/outside/f")}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(orvane_get_parent_path(root.c_str(), path.c_str(), parent, sizeof(parent),
						 &trimmed),
			  -EINVAL);
	}
	ASSERT_EQ(orvane_get_parent_path(root.c_str(), (root + "/d/f").c_str(), parent, sizeof(parent),
					 &trimmed),
		  0);
	EXPECT_EQ(std::string(parent), root + "/d");
}

TEST_F(Containment, NoPathOutsideTheShareReachesItsSnapshots)
{
	const std::string root = site_->root();
	const std::string rel_out = "../outside";
	const std::string rel_x = "../" + std::filesystem::path(root).filename().string() + "X";
	struct Case {
		std::string path;
		NTTIME twrp;
	};
	std::vector<Case> cases;
	for (const std::string &base : {parent_ + "/outside", root + "X", rel_out, rel_x,
					std::string("d/../../outside")}) {
		cases.push_back({base + "/f", stamp_});
		cases.push_back({base, stamp_});
	}
	cases.push_back({"/outside/f", stamp_});

	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		Result r = stat(c.path, c.twrp);
		EXPECT_EQ(r.rc, -1) << "a path outside the share was served";
		int err = 0;
		auto data = site_->read(c.path, c.twrp, &err);
		EXPECT_FALSE(data.has_value()) << "read \"" << data.value_or("") << "\"";
	}
	// The same requests inside the share work, so the refusals above are not
	// the road failing altogether.
	EXPECT_EQ(stat("d/f", stamp_).rc, 0);
	EXPECT_EQ(site_->read(root + "/d/f", stamp_), "inside");
}

TEST_F(Containment, AStampedNameOutsideTheShareFailsWithEinval)
{
	// The file's own snapshot directory does not exist, so the conversion
	// turns to the parent, which the module refuses.
	Result r = stat(parent_ + "/outside/f", stamp_);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.err, EINVAL) << std::strerror(r.err);
}

#ifdef KOLVAR_CLI
// The kolvar program's exit status and output for arguments.
std::pair<int, std::string> run_cli(const std::string &args)
{
	return run_command(std::string(KOLVAR_CLI) + " " + args);
}

class HostContainment : public Containment {
protected:
	void SetUp() override
	{
		Containment::SetUp();
		conf_ = parent_ + "/smb.conf";
		std::ofstream(conf_) << "[global]\n\tmodules dir = " << KOLVAR_TEST_MODULE_DIR
				     << "\n[s]\n\tpath = " << site_->root()
				     << "\n\tvfs objects = orvane posix\n\tposix:emulate snapshots = yes\n";
		auto [rc, out] = run_cli("-s " + conf_ + " s versions d/f");
		ASSERT_EQ(rc, 0) << out;
		label_ = out.substr(0, out.find('\n'));
	}
	std::string conf_;
	std::string label_;
};

TEST_F(HostContainment, TheProgramRefusesPathsThatLeaveTheShare)
{
	const std::string root = site_->root();
	const std::string name = std::filesystem::path(root).filename().string();
	for (const std::string &path : {std::string("../outside/f"), "../" + name + "X/f",
					std::string("d/../../outside/f"), parent_ + "/outside/f",
					root + "/d/f"}) {
		for (const std::string &at : {std::string(), " --at " + label_}) {
			SCOPED_TRACE(path + at);
			auto [rc, out] = run_cli("-s " + conf_ + at + " s cat " + path);
			EXPECT_NE(rc, 0) << out;
			EXPECT_EQ(out.find("secret"), std::string::npos) << out;
		}
	}
	auto [rc, out] = run_cli("-s " + conf_ + " --at " + label_ + " s cat d/f");
	EXPECT_EQ(rc, 0) << out;
	EXPECT_EQ(out, "inside");
}

// A link inside the share that points out of it must not serve what lies
// outside, live or through a previous version.
TEST_F(HostContainment, ALinkOutOfTheShareIsNotFollowed)
{
	const std::string root = site_->root();
	ASSERT_EQ(symlink((parent_ + "/outside").c_str(), (root + "/d/abs").c_str()), 0);
	ASSERT_EQ(symlink("../../outside", (root + "/d/rel").c_str()), 0);
	for (const char *path : {"d/abs/f", "d/rel/f"}) {
		SCOPED_TRACE(path);
		auto [rc, out] = run_cli("-s " + conf_ + " s cat " + path);
		EXPECT_NE(rc, 0) << out;
		EXPECT_EQ(out.find("secret"), std::string::npos) << out;
	}
}
#endif

} // namespace
} // namespace security
