// Changes named in a directory the caller holds open (the dirfsp of the
// call), as restore fills a directory, and changes through a file opened
// for one: the layer judges the held directory or file once and keeps the
// verdict while it stays open. Nothing of that may let a change reach a
// snapshot: not a held snapshot directory reached through a link, not a
// descriptor number handed out again, not a snapshot named in the text
// below a held live directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

class HeldDir : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	// a/f, its snapshot a/.snap/s1, and a/back, a link into that snapshot
	// whose text names no snapshot directory.
	void SetUp() override
	{
		PosixShare::SetUp();
		dir_.mkdir("a");
		dir_.write("a/f", "old");
		ASSERT_EQ(mkdir("a/.snap/s1"), 0) << strerror(errno);
		ASSERT_EQ(symlink(".snap/s1", (dir_ / "a/back").c_str()), 0);
	}

	std::unique_ptr<OpenFile> hold(const std::string &path)
	{
		auto d = open(path, O_PATH | O_DIRECTORY);
		EXPECT_TRUE(d) << path << ": " << strerror(errno);
		return d;
	}

	// name created (and closed) in the held directory; 0 or the errno.
	int create_in(OpenFile &dir, const std::string &name)
	{
		OpenFile f(name);
		f.fsp.conn = conn_->conn();
		int fd = smb_vfs_call_openat(top(), dir.get(), f.name.get(), f.get(),
					     O_CREAT | O_EXCL | O_WRONLY, 0644);
		if (fd < 0)
			return errno;
		f.fsp.fd = fd;
		EXPECT_EQ(smb_vfs_call_close(top(), f.get()), 0);
		return 0;
	}

	int unlink_in(OpenFile &dir, const std::string &name)
	{
		Fname f(name);
		return smb_vfs_call_unlinkat(top(), dir.get(), f.get(), 0) == 0 ? 0 : errno;
	}

	int mkdir_in(OpenFile &dir, const std::string &name)
	{
		Fname f(name);
		return smb_vfs_call_mkdirat(top(), dir.get(), f.get(), 0755) == 0 ? 0 : errno;
	}

	bool on_disk(const std::string &rel) const
	{
		return std::filesystem::exists(std::filesystem::symlink_status(dir_ / rel));
	}
};

TEST_F(HeldDir, ALiveDirectoryTakesChangesOnceJudged)
{
	auto a = hold("a");
	ASSERT_TRUE(a);
	for (const char *name : {"x", "y", "z"})
		EXPECT_EQ(create_in(*a, name), 0) << name;
	EXPECT_EQ(mkdir_in(*a, "sub"), 0);
	EXPECT_EQ(unlink_in(*a, "y"), 0);
	EXPECT_TRUE(on_disk("a/x") && on_disk("a/z") && on_disk("a/sub"));
	EXPECT_FALSE(on_disk("a/y"));
	close(std::move(a));
}

TEST_F(HeldDir, ASnapshotHeldThroughALinkIsRefusedEveryTime)
{
	auto snap = hold("a/back");
	ASSERT_TRUE(snap);
	// Asked again and again: a refusal is never turned into a kept verdict.
	for (int round = 0; round < 3; round++) {
		EXPECT_EQ(create_in(*snap, "new"), EROFS) << round;
		EXPECT_EQ(mkdir_in(*snap, "sub"), EROFS) << round;
		EXPECT_EQ(unlink_in(*snap, "f"), EROFS) << round;
	}
	EXPECT_FALSE(on_disk("a/.snap/s1/new"));
	EXPECT_FALSE(on_disk("a/.snap/s1/sub"));
	EXPECT_EQ(dir_.read("a/.snap/s1/f"), "old");
	close(std::move(snap));
}

TEST_F(HeldDir, AVerdictEndsWithItsDescriptor)
{
	auto a = hold("a");
	ASSERT_TRUE(a);
	ASSERT_EQ(create_in(*a, "x"), 0);
	const int number = a->fsp.fd;
	close(std::move(a));
	// The snapshot gets the number the live directory had once the lower
	// free numbers are taken (by earlier holds, kept open meanwhile).
	auto snap = hold("a/back");
	ASSERT_TRUE(snap);
	std::vector<decltype(snap)> lower;
	while (snap && snap->fsp.fd < number && lower.size() < 16) {
		lower.push_back(std::move(snap));
		snap = hold("a/back");
	}
	ASSERT_TRUE(snap);
	EXPECT_EQ(snap->fsp.fd, number) << "the case this test is about did not arise";
	EXPECT_EQ(create_in(*snap, "x"), EROFS);
	EXPECT_EQ(unlink_in(*snap, "f"), EROFS);
	EXPECT_FALSE(on_disk("a/.snap/s1/x"));
	close(std::move(snap));
	for (auto &l : lower)
		close(std::move(l));
}

TEST_F(HeldDir, ASnapshotNamedBelowAJudgedDirectoryIsStillOne)
{
	auto a = hold("a");
	ASSERT_TRUE(a);
	ASSERT_EQ(create_in(*a, "x"), 0); // judged live
	dir_.write("a/f", "new");
	// Read by the text below the held directory: the snapshot's bytes.
	OpenFile f(".snap/s1/f");
	f.fsp.conn = conn_->conn();
	int fd = smb_vfs_call_openat(top(), a->get(), f.name.get(), f.get(), O_RDONLY, 0);
	ASSERT_GE(fd, 0) << strerror(errno);
	f.fsp.fd = fd;
	char buf[8] = {};
	EXPECT_EQ(smb_vfs_call_pread(top(), f.get(), buf, sizeof buf, 0), 3);
	EXPECT_STREQ(buf, "old");
	EXPECT_EQ(smb_vfs_call_pwrite(top(), f.get(), "bad", 3, 0), -1);
	EXPECT_EQ(smb_vfs_call_close(top(), f.get()), 0);
	// Changed by the text below it: refused.
	EXPECT_EQ(create_in(*a, ".snap/s1/g"), EROFS);
	EXPECT_EQ(unlink_in(*a, ".snap/s1/f"), EROFS);
	EXPECT_EQ(dir_.read("a/.snap/s1/f"), "old");
	EXPECT_FALSE(on_disk("a/.snap/s1/g"));
	close(std::move(a));
}

// A file opened for a change is judged once too; the number of one closed
// may come back on a snapshot's file, reached by a link and opened for
// reading, which no metadata change may reach.
TEST_F(HeldDir, AFileVerdictEndsWithItsDescriptor)
{
	auto live = open("a/f", O_WRONLY);
	ASSERT_TRUE(live) << strerror(errno);
	ASSERT_EQ(smb_vfs_call_fchmod(top(), live->get(), 0640), 0) << strerror(errno);
	const int number = live->fsp.fd;
	close(std::move(live));
	auto old = open("a/back/f", O_RDONLY);
	ASSERT_TRUE(old) << strerror(errno);
	EXPECT_EQ(old->fsp.fd, number) << "the case this test is about did not arise";
	struct stat before {};
	ASSERT_EQ(::stat((dir_ / "a/.snap/s1/f").c_str(), &before), 0);
	EXPECT_EQ(smb_vfs_call_fchmod(top(), old->get(), 0777), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(smb_vfs_call_fchown(top(), old->get(), 1, 1), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(smb_vfs_call_fntimes(top(), old->get(), nullptr), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(smb_vfs_call_fsetxattr(top(), old->get(), "user.x", "1", 1, 0), -1);
	EXPECT_EQ(errno, EROFS);
	struct stat after {};
	ASSERT_EQ(::stat((dir_ / "a/.snap/s1/f").c_str(), &after), 0);
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
	EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
	close(std::move(old));
}

TEST_F(HeldDir, TheCurrentDirectoryIsJudgedAgainWhenItChanges)
{
	ASSERT_EQ(chdir("a"), 0) << strerror(errno);
	ASSERT_EQ(open_close("x", O_CREAT | O_EXCL | O_WRONLY), 0) << strerror(errno);
	ASSERT_EQ(chdir("back"), 0) << strerror(errno);
	EXPECT_EQ(open_close("y", O_CREAT | O_EXCL | O_WRONLY), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_FALSE(on_disk("a/.snap/s1/y"));
	EXPECT_TRUE(on_disk("a/x"));
}

} // namespace
} // namespace posix_test
