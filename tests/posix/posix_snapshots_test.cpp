// Local snapshot emulation: snapshots taken and removed through the chain,
// their birth times, refusal of changes below them, and ancestors' entries.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <set>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

class Snapshots : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	// a/f1 (mode 0640, old times, an attribute), a/sub/f2, a/link -> f1.
	void make_tree()
	{
		dir_.mkdir("a/sub");
		dir_.write("a/f1", "one");
		dir_.write("a/sub/f2", "two");
		ASSERT_EQ(::chmod((dir_ / "a/f1").c_str(), 0640), 0);
		ASSERT_EQ(::setxattr((dir_ / "a/f1").c_str(), "user.tag", "t1", 2, 0), 0);
		const timespec times[2] = {{1'200'000'000, 5}, {1'300'000'000, 7}};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "a/f1").c_str(), times, 0), 0);
		ASSERT_EQ(symlink("f1", (dir_ / "a/link").c_str()), 0);
	}

	static ino_t inode_of(const std::string &path)
	{
		struct stat st {};
		EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
		return st.st_ino;
	}

	static double seconds_now()
	{
		timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
	}
};

TEST_F(Snapshots, MkdirCopiesTheTreeKeepingModesTimesLinksAndAttributes)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0) << strerror(errno);

	// On disk: the copy holds the tree as it was (status first: reading sets atime).
	struct stat live, copy;
	ASSERT_EQ(::lstat((dir_ / "a/f1").c_str(), &live), 0);
	ASSERT_EQ(::lstat((dir_ / "a/.snap/s1/f1").c_str(), &copy), 0);
	EXPECT_EQ(copy.st_mode, live.st_mode);
	EXPECT_EQ(copy.st_uid, live.st_uid);
	EXPECT_EQ(copy.st_mtim.tv_sec, 1'300'000'000);
	EXPECT_EQ(copy.st_mtim.tv_nsec, 7);
	EXPECT_EQ(copy.st_atim.tv_sec, 1'200'000'000);
	EXPECT_EQ(dir_.read("a/.snap/s1/f1"), "one");
	EXPECT_EQ(dir_.read("a/.snap/s1/sub/f2"), "two");
	char tag[8] = {};
	EXPECT_EQ(::getxattr((dir_ / "a/.snap/s1/f1").c_str(), "user.tag", tag, sizeof(tag)), 2);
	EXPECT_STREQ(tag, "t1");
	char target[8] = {};
	EXPECT_EQ(readlink((dir_ / "a/.snap/s1/link").c_str(), target, sizeof(target)), 2);
	EXPECT_STREQ(target, "f1");
	ASSERT_EQ(::stat((dir_ / "a").c_str(), &live), 0);
	ASSERT_EQ(::stat((dir_ / "a/.snap/s1").c_str(), &copy), 0);
	EXPECT_EQ(copy.st_mode, live.st_mode);

	// Through the chain, and unchanged by later changes of the live tree.
	ASSERT_EQ(write_file("a/f1", "changed"), 0);
	EXPECT_EQ(read_file("a/.snap/s1/f1"), "one");
	EXPECT_EQ(read_file("a/f1"), "changed");
	EXPECT_EQ(list("a/.snap/s1"), (Names{".", "..", "f1", "link", "sub"}));
}

TEST_F(Snapshots, SnapshotsHoldNoSnapshotDirectories)
{
	make_tree();
	ASSERT_EQ(mkdir("a/sub/.snap/inner"), 0);
	ASSERT_EQ(mkdir("a/.snap/outer"), 0);
	EXPECT_NE(access((dir_ / "a/.snap/outer/sub/.snap").c_str(), F_OK), 0);
	EXPECT_EQ(dir_.read("a/.snap/outer/sub/f2"), "two");
}

TEST_F(Snapshots, BirthTimeIsReadAsCephFsGivesIt)
{
	make_tree();
	const double before = seconds_now();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	const double after = seconds_now();

	auto btime = getxattr("a/.snap/s1", "ceph.snap.btime");
	ASSERT_TRUE(btime);
	EXPECT_TRUE(std::regex_match(*btime, std::regex("[0-9]+\\.[0-9]{9}"))) << *btime;
	const double secs = std::stod(*btime);
	EXPECT_GE(secs, before - 0.001);
	EXPECT_LE(secs, after + 0.001);

	// The stored text is the source, and is what a reader gets back.
	char stored[40] = {};
	ASSERT_GT(::getxattr((dir_ / "a/.snap/s1").c_str(), "user.ceph.snap.btime", stored,
			     sizeof(stored)), 0);
	EXPECT_EQ(*btime, stored);

	Fname entry("a/.snap/s1");
	EXPECT_EQ(smb_vfs_call_getxattr(top(), entry.get(), "ceph.snap.btime", nullptr, 0),
		  static_cast<ssize_t>(btime->size()));
	char small[4];
	errno = 0;
	EXPECT_EQ(smb_vfs_call_getxattr(top(), entry.get(), "ceph.snap.btime", small, sizeof(small)), -1);
	EXPECT_EQ(errno, ERANGE);

	// Only snapshot entries have one.
	for (const char *path : {"a/.snap", "a/.snap/.", "a/f1", "a/.snap/s1/f1"}) {
		errno = 0;
		EXPECT_FALSE(getxattr(path, "ceph.snap.btime")) << path;
		EXPECT_EQ(errno, ENODATA) << path;
	}

	// Through a descriptor of the entry as well.
	auto f = open("a/.snap/s1", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(f);
	char buf[40] = {};
	EXPECT_EQ(smb_vfs_call_fgetxattr(top(), f->get(), "ceph.snap.btime", buf, sizeof(buf)),
		  static_cast<ssize_t>(btime->size()));
	EXPECT_EQ(*btime, buf);
	close(std::move(f));
}

TEST_F(Snapshots, EveryChangeBelowASnapshotDirectoryFailsWithEROFS)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	connection_struct *conn = conn_->conn();
	files_struct *cwd = conn->cwd_fsp;
	auto ro = open("a/.snap/s1/f1", O_RDONLY);
	ASSERT_TRUE(ro);
	struct Case {
		const char *what;
		std::function<int()> call;
	};
	auto two = [&](auto call, const char *from, const char *to) {
		Fname a(from), b(to);
		return call(top(), cwd, a.get(), cwd, b.get());
	};
	auto on = [&](const char *path, auto call) {
		Fname f(path);
		return call(f.get());
	};
	const std::vector<Case> cases = {
		{"open for writing", [&] { return open("a/.snap/s1/f1", O_WRONLY) ? 0 : -1; }},
		{"create a file", [&] { return open("a/.snap/s1/new", O_RDWR | O_CREAT, 0644) ? 0 : -1; }},
		{"create a file in the snapshot directory",
		 [&] { return open("a/.snap/file", O_WRONLY | O_CREAT, 0644) ? 0 : -1; }},
		{"mkdir inside a snapshot", [&] { return mkdir("a/.snap/s1/newdir"); }},
		{"mkdir of the snapshot directory", [&] { return mkdir("a/.snap"); }},
		{"rmdir inside a snapshot", [&] { return rmdir("a/.snap/s1/sub"); }},
		{"rmdir of the snapshot directory", [&] { return rmdir("a/.snap"); }},
		{"unlink", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_unlinkat(top(), cwd, f, 0); }); }},
		{"rename out", [&] { return two(smb_vfs_call_renameat, "a/.snap/s1/f1", "a/out"); }},
		{"rename in", [&] { return two(smb_vfs_call_renameat, "a/f1", "a/.snap/s1/in"); }},
		{"rename a snapshot", [&] { return two(smb_vfs_call_renameat, "a/.snap/s1", "a/.snap/s2"); }},
		{"hard link in", [&] {
			 Fname a("a/f1"), b("a/.snap/s1/hard");
			 return smb_vfs_call_linkat(top(), cwd, a.get(), cwd, b.get(), 0); }},
		{"symlink in", [&] {
			 Fname target("f1"), link("a/.snap/s1/sym");
			 return smb_vfs_call_symlinkat(top(), target.get(), cwd, link.get()); }},
		{"chmod", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_chmod(top(), f, 0600); }); }},
		{"lchown", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_lchown(top(), f, getuid(), getgid()); }); }},
		{"ntimes", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_ntimes(top(), f, nullptr); }); }},
		{"setxattr", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_setxattr(top(), f, "user.x", "1", 1, 0); }); }},
		{"removexattr", [&] { return on("a/.snap/s1/f1", [&](smb_filename *f) {
			 return smb_vfs_call_removexattr(top(), f, "user.tag"); }); }},
		{"mknod", [&] { return on("a/.snap/s1/fifo", [&](smb_filename *f) {
			 return smb_vfs_call_mknodat(top(), cwd, f, S_IFIFO | 0600, 0); }); }},
		{"delete the default ACL", [&] { return on("a/.snap/s1/sub", [&](smb_filename *f) {
			 return smb_vfs_call_sys_acl_delete_def_file(top(), f); }); }},
		{"fchmod", [&] { return smb_vfs_call_fchmod(top(), ro->get(), 0600); }},
		{"fchown", [&] { return smb_vfs_call_fchown(top(), ro->get(), getuid(), getgid()); }},
		{"fntimes", [&] { return smb_vfs_call_fntimes(top(), ro->get(), nullptr); }},
		{"ftruncate", [&] { return smb_vfs_call_ftruncate(top(), ro->get(), 0); }},
		{"pwrite", [&] { return static_cast<int>(smb_vfs_call_pwrite(top(), ro->get(), "x", 1, 0)); }},
		{"fsetxattr", [&] { return smb_vfs_call_fsetxattr(top(), ro->get(), "user.x", "1", 1, 0); }},
		{"fremovexattr", [&] { return smb_vfs_call_fremovexattr(top(), ro->get(), "user.tag"); }},
	};
	// A rename out of a snapshot (or of a snapshot itself) is a move across
	// devices, as the module reports a rename out of a previous version.
	const std::set<std::string> cross_device = {"rename out", "rename a snapshot"};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, cross_device.count(c.what) ? EXDEV : EROFS)
			<< c.what << ": " << strerror(errno);
	}
	Fname f("a/.snap/s1/f1");
	EXPECT_EQ(smb_vfs_call_set_dos_attributes(top(), f.get(), 0x20),
		  map_nt_error_from_unix(EROFS));
	close(std::move(ro));

	// Nothing changed on disk.
	EXPECT_EQ(dir_.read("a/.snap/s1/f1"), "one");
	EXPECT_EQ(list("a/.snap/s1"), (Names{".", "..", "f1", "link", "sub"}));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
}

TEST_F(Snapshots, ChangesRelativeToADirectoryInsideASnapshotFailToo)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(chdir("a/.snap/s1/sub"), 0);
	EXPECT_EQ(read_file("f2"), "two");
	errno = 0;
	EXPECT_EQ(mkdir("made"), -1);
	EXPECT_EQ(errno, EROFS);
	auto sub = open("..", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(sub);
	Fname name("f1");
	errno = 0;
	EXPECT_EQ(smb_vfs_call_unlinkat(top(), sub->get(), name.get(), 0), -1);
	EXPECT_EQ(errno, EROFS);
	close(std::move(sub));
}

TEST_F(Snapshots, SnapshotDirectoryIsHiddenYetReachable)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	EXPECT_EQ(list("a"), (Names{".", "..", "f1", "link", "sub"}));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
	struct stat st;
	EXPECT_EQ(stat("a/.snap", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	char *found = nullptr;
	Fname a("a");
	EXPECT_EQ(smb_vfs_call_get_real_filename(top(), a.get(), ".snap", mem_, &found), 0);
	EXPECT_STREQ(found, ".snap");
}

TEST_F(Snapshots, AnEmptySnapshotDirectoryListsDotEntriesAndFollowsItsDirectory)
{
	dir_.mkdir("b");
	ASSERT_EQ(::chmod((dir_ / "b").c_str(), 0750), 0);
	struct stat before;
	ASSERT_EQ(::stat((dir_ / "b").c_str(), &before), 0);

	EXPECT_EQ(list("b/.snap"), (Names{".", ".."}));
	struct stat b, snap;
	ASSERT_EQ(stat("b", &b), 0);
	ASSERT_EQ(stat("b/.snap", &snap), 0);
	EXPECT_EQ(snap.st_mode, b.st_mode);
	EXPECT_EQ(snap.st_uid, b.st_uid);
	EXPECT_EQ(snap.st_gid, b.st_gid);
	// Making it is no change of b.
	EXPECT_EQ(b.st_mtim.tv_sec, before.st_mtim.tv_sec);
	EXPECT_EQ(b.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

	// b can still be removed: a snapshot directory without snapshots goes with it.
	EXPECT_EQ(rmdir("b"), 0) << strerror(errno);
	EXPECT_NE(access((dir_ / "b").c_str(), F_OK), 0);
}

TEST_F(Snapshots, ADirectoryWithSnapshotsIsNotEmpty)
{
	dir_.mkdir("c");
	ASSERT_EQ(mkdir("c/.snap/keep"), 0);
	errno = 0;
	EXPECT_EQ(rmdir("c"), -1);
	EXPECT_EQ(errno, ENOTEMPTY);
	EXPECT_EQ(list("c/.snap"), (Names{".", "..", "keep"}));
}

TEST_F(Snapshots, AncestorsSnapshotsShowAsNameInodeEntries)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(mkdir(".snap/r1"), 0); // on the share root
	dir_.mkdir("a/later");             // made after both snapshots

	const std::string s1 = "_s1_" + std::to_string(inode_of(dir_ / "a"));
	const std::string r1 = "_r1_" + std::to_string(inode_of(dir_.path()));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", r1, s1}));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", r1, "s1"}));
	EXPECT_EQ(list(".snap"), (Names{".", "..", "r1"}));
	EXPECT_EQ(list("a/later/.snap"), (Names{".", ".."}));

	// The same subtree inside the ancestor's snapshot, with the same birth time.
	ASSERT_EQ(write_file("a/sub/f2", "changed"), 0);
	EXPECT_EQ(read_file("a/sub/.snap/" + s1 + "/f2"), "two");
	EXPECT_EQ(read_file("a/sub/.snap/" + r1 + "/f2"), "two");
	EXPECT_EQ(list("a/sub/.snap/" + s1), (Names{".", "..", "f2"}));
	EXPECT_EQ(getxattr("a/sub/.snap/" + s1, "ceph.snap.btime"),
		  getxattr("a/.snap/s1", "ceph.snap.btime"));
	EXPECT_EQ(getxattr("a/.snap/" + r1, "ceph.snap.btime"),
		  getxattr(".snap/r1", "ceph.snap.btime"));
	struct stat st;
	ASSERT_EQ(stat("a/sub/.snap/" + s1, &st), 0);
	EXPECT_EQ(st.st_ino, inode_of(dir_ / "a/.snap/s1/sub"));

	// Read-only as well, and not removable from below.
	errno = 0;
	EXPECT_EQ(rmdir("a/sub/.snap/" + s1), -1);
	EXPECT_EQ(errno, EROFS);
	errno = 0;
	EXPECT_EQ(write_file("a/sub/.snap/" + s1 + "/f2", "x"), -1);
	EXPECT_EQ(errno, EROFS);
	errno = 0;
	EXPECT_EQ(mkdir("a/sub/.snap/" + s1), -1);
	EXPECT_EQ(errno, EROFS);
	// A name of that form that matches no ancestor is nothing.
	EXPECT_EQ(stat("a/sub/.snap/_s1_1", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Snapshots, RmdirRemovesTheSnapshotAndItsAncestorEntries)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(mkdir("a/.snap/s2"), 0);
	ASSERT_EQ(::chmod((dir_ / "a/.snap/s1/sub").c_str(), 0555), 0); // read-only copies go too
	ASSERT_EQ(rmdir("a/.snap/s1"), 0) << strerror(errno);
	EXPECT_NE(access((dir_ / "a/.snap/s1").c_str(), F_OK), 0);
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s2"}));
	const std::string s2 = "_s2_" + std::to_string(inode_of(dir_ / "a"));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", s2}));
	errno = 0;
	EXPECT_EQ(rmdir("a/.snap/s1"), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(read_file("a/f1"), "one"); // the live tree is untouched
}

TEST_F(Snapshots, SnapshotNamesFollowCephFsRules)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	struct Case {
		const char *path;
		int err;
	};
	for (const Case &c : {Case{"a/.snap/s1", EEXIST}, Case{"a/.snap/_under", EINVAL},
			      Case{"missing/.snap/s", ENOENT}, Case{"a/f1/.snap/s", ENOTDIR}}) {
		errno = 0;
		EXPECT_EQ(mkdir(c.path), -1) << c.path;
		EXPECT_EQ(errno, c.err) << c.path;
	}
}

// Only a share that allows wide links reaches paths outside it at all.
class WideSnapshots : public Snapshots {
protected:
	std::string share_options() const override
	{
		return Snapshots::share_options() + "wide links = yes\n";
	}
};

TEST_F(WideSnapshots, PathsOutsideTheShareAreNotEmulated)
{
	TempDir outside;
	outside.mkdir("d");
	errno = 0;
	EXPECT_EQ(stat(outside / "d/.snap", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(mkdir(outside / "d/.snap"), 0); // an ordinary directory there
	EXPECT_EQ(write_file(outside / "d/.snap/f", "x"), 0);
	EXPECT_EQ(outside.read("d/.snap/f"), "x");
}

class RenamedSnapdir : public Snapshots {
protected:
	std::string share_options() const override
	{
		return "posix:emulate snapshots = yes\nceph:snapdir = .snapshots\n";
	}
};

TEST_F(RenamedSnapdir, TheShareOptionNamesTheSnapshotDirectory)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snapshots/s"), 0);
	EXPECT_EQ(dir_.read("a/.snapshots/s/f1"), "one");
	EXPECT_TRUE(getxattr("a/.snapshots/s", "ceph.snap.btime"));
	// ".snap" is an ordinary name here.
	EXPECT_EQ(mkdir("a/.snap"), 0);
	EXPECT_EQ(write_file("a/.snap/plain", "p"), 0);
	EXPECT_EQ(list("a"), (Names{".", "..", ".snap", "f1", "link", "sub"}));
}

using WithoutEmulation = PosixShare;

TEST_F(WithoutEmulation, TheSnapshotDirectoryNameIsAnOrdinaryName)
{
	dir_.mkdir("a");
	ASSERT_EQ(mkdir("a/.snap"), 0);
	EXPECT_EQ(mkdir("a/.snap/s"), 0);
	EXPECT_EQ(write_file("a/.snap/s/f", "x"), 0);
	EXPECT_EQ(list("a"), (Names{".", "..", ".snap"}));
	EXPECT_EQ(list("a/.snap/s"), (Names{".", "..", "f"}));
	EXPECT_EQ(rmdir("a/.snap/s"), -1); // a plain non-empty directory
	EXPECT_EQ(errno, ENOTEMPTY);
}

} // namespace
} // namespace posix_test
