// Local snapshot emulation: snapshots taken and removed through the chain,
// their birth times, refusal of changes below them, and ancestors' entries.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "posix_fixture.hpp"
#include "posix_private.hpp"

namespace posix_test {
namespace {

// Takes, lists, reads and removes directory snapshots emulated on a local file system, through the
// module chain and by direct calls of the functions behind it. The fixture's own calls (mkdir,
// rmdir, list, getxattr) go through the chain, while system calls on dir_ paths touch the disk
// beneath it, so a test can set up one side and check the other. A mkdir of DIR/.snap/NAME copies
// DIR, and an rmdir of that name removes the copy. Snapshots supplies the share option and a small
// tree, and the fixtures derived from it change the options, add helpers or mount a small file
// system. Free helpers bound calls that might hang, lower limits, end a child in mid-copy and
// record a tree for comparison.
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
		// The first entry is the access time and the second the modification time. This step has
		// to come after the write, which would set a new modification time; the odd nanoseconds
		// show up a copy that keeps whole seconds only.
		const timespec times[2] = {{1'200'000'000, 5}, {1'300'000'000, 7}};
		ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "a/f1").c_str(), times, 0), 0);
		ASSERT_EQ(symlink("f1", (dir_ / "a/link").c_str()), 0);
	}

	static ino_t inode_of(const std::string &path)
	{
		// The status is zeroed first, so a failed stat records a test failure and returns inode 0
		// instead of an indeterminate value.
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
	// lstat on both sides compares the entries themselves, so a copy that had become a link would
	// show in the mode.
	ASSERT_EQ(::lstat((dir_ / "a/f1").c_str(), &live), 0);
	ASSERT_EQ(::lstat((dir_ / "a/.snap/s1/f1").c_str(), &copy), 0);
	EXPECT_EQ(copy.st_mode, live.st_mode);
	EXPECT_EQ(copy.st_uid, live.st_uid);
	EXPECT_EQ(copy.st_mtim.tv_sec, 1'300'000'000);
	EXPECT_EQ(copy.st_mtim.tv_nsec, 7);
	EXPECT_EQ(copy.st_atim.tv_sec, 1'200'000'000);
	EXPECT_EQ(dir_.read("a/.snap/s1/f1"), "one");
	EXPECT_EQ(dir_.read("a/.snap/s1/sub/f2"), "two");
	// The attribute was stored as two bytes without a terminator, and readlink below adds none
	// either. The zeroed buffers supply it for the string comparisons.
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

TEST_F(Snapshots, AFileWithSeveralNamesIsCopiedOnceUnderThemAll)
{
	make_tree();
	dir_.write("a/big", std::string(1 << 20, 'b'));
	for (const char *name : {"a/sub/big2", "a/sub/big3", "a/big4"})
		ASSERT_EQ(::link((dir_ / "a/big").c_str(), (dir_ / name).c_str()), 0);
	// With this fifth name the live inode has five links, but only four of them lie below a. The
	// copy must count 4, which also proves that no link leads from the copy to the live file.
	TempDir outside; // a name outside the tree: the copy is linked within it only
	ASSERT_EQ(::link((dir_ / "a/big").c_str(), (outside / "big5").c_str()), 0);
	ASSERT_EQ(mkdir("a/.snap/s"), 0) << strerror(errno);

	struct stat first;
	ASSERT_EQ(::stat((dir_ / "a/.snap/s/big").c_str(), &first), 0);
	EXPECT_EQ(first.st_nlink, 4u);
	// The copy needs an inode of its own: hard links to the live file would give the right link
	// count among the names but let later writes reach the snapshot.
	EXPECT_NE(first.st_ino, inode_of(dir_ / "a/big"));
	for (const char *name : {"a/.snap/s/sub/big2", "a/.snap/s/sub/big3", "a/.snap/s/big4"})
		EXPECT_EQ(inode_of(dir_ / name), first.st_ino) << name;
	EXPECT_EQ(dir_.read("a/.snap/s/sub/big3"), std::string(1 << 20, 'b'));
	struct stat live;
	ASSERT_EQ(::stat((dir_ / "a/big").c_str(), &live), 0);
	EXPECT_EQ(first.st_mode, live.st_mode);
	EXPECT_EQ(first.st_mtim.tv_nsec, live.st_mtim.tv_nsec);
	ASSERT_EQ(rmdir("a/.snap/s"), 0);
	// Removing the snapshot drops the copy's four names only, so the live file still reads whole
	// under one of its own.
	EXPECT_EQ(dir_.read("a/big4"), std::string(1 << 20, 'b'));
}

TEST_F(Snapshots, SnapshotsHoldNoSnapshotDirectories)
{
	make_tree();
	// The inner snapshot is taken first, so that a/sub/.snap exists on disk when a is copied and
	// has to be left out on purpose.
	ASSERT_EQ(mkdir("a/sub/.snap/inner"), 0);
	ASSERT_EQ(mkdir("a/.snap/outer"), 0);
	EXPECT_NE(access((dir_ / "a/.snap/outer/sub/.snap").c_str(), F_OK), 0);
	EXPECT_EQ(dir_.read("a/.snap/outer/sub/f2"), "two");
}

TEST_F(Snapshots, BirthTimeIsReadAsCephFsGivesIt)
{
	make_tree();
	// The two clock readings enclose the mkdir, so the birth time has to fall between them.
	const double before = seconds_now();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	const double after = seconds_now();

	auto btime = getxattr("a/.snap/s1", "ceph.snap.btime");
	ASSERT_TRUE(btime);
	// The text is seconds, a dot and exactly nine digits of nanoseconds, so 5 ns past second 12
	// would read 12.000000005.
	EXPECT_TRUE(std::regex_match(*btime, std::regex("[0-9]+\\.[0-9]{9}"))) << *btime;
	const double secs = std::stod(*btime);
	// Near the present time a double moves in steps of about 0.24 microseconds, so the nine
	// decimals do not survive stod. The millisecond of slack covers that rounding.
	EXPECT_GE(secs, before - 0.001);
	EXPECT_LE(secs, after + 0.001);

	// The stored text is the source, and is what a reader gets back.
	char stored[40] = {};
	ASSERT_GT(::getxattr((dir_ / "a/.snap/s1").c_str(), "user.ceph.snap.btime", stored,
			     sizeof(stored)), 0);
	EXPECT_EQ(*btime, stored);

	Fname entry("a/.snap/s1");
	// A null buffer of size 0 asks for the length only, as getxattr(2) allows. The result has to
	// match the text read before, without a terminator.
	EXPECT_EQ(smb_vfs_call_getxattr(top(), entry.get(), "ceph.snap.btime", nullptr, 0),
		  static_cast<ssize_t>(btime->size()));
	// The text has at least 11 characters (one digit, the dot, nine decimals), so four bytes can
	// never hold it and the call must fail, not cut it short.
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
	// One read-only descriptor inside the snapshot serves all the descriptor-based cases below, so
	// it stays open until they have run.
	auto ro = open("a/.snap/s1/f1", O_RDONLY);
	ASSERT_TRUE(ro);
	// The label is also the key looked up in cross_device below, so renaming one of the two rename
	// cases there means changing it in both places.
	struct Case {
		const char *what;
		std::function<int()> call;
	};
	// Builds both names for one call and keeps them alive until it returns. Both are resolved
	// against the connection's current directory, as the rename cases need.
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
		// errno is cleared before each case, so that a value left by the case before cannot pass
		// for this one's.
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, cross_device.count(c.what) ? EXDEV : EROFS)
			<< c.what << ": " << strerror(errno);
	}
	Fname f("a/.snap/s1/f1");
	// This call reports an NT status instead of -1 and errno, which is why it stands outside the
	// table and is compared with the mapped error.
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
	// From here on names are relative and no longer contain the snapshot directory's name. The
	// refusal has to come from where the current directory lies, not from the text of the path.
	ASSERT_EQ(chdir("a/.snap/s1/sub"), 0);
	EXPECT_EQ(read_file("f2"), "two");
	errno = 0;
	EXPECT_EQ(mkdir("made"), -1);
	EXPECT_EQ(errno, EROFS);
	// From a/.snap/s1/sub this opens the snapshot's top directory, so the unlink below names f1
	// relative to a descriptor and not to the current directory.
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
	// The listing of a leaves out .snap although it exists on disk by now, whereas naming it
	// directly works in each of the checks that follow.
	EXPECT_EQ(list("a"), (Names{".", "..", "f1", "link", "sub"}));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
	struct stat st;
	EXPECT_EQ(stat("a/.snap", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	char *found = nullptr;
	Fname a("a");
	// A search for the stored spelling of a name has to find the directory that the listing hides.
	// The result is allocated on mem_.
	EXPECT_EQ(smb_vfs_call_get_real_filename(top(), a.get(), ".snap", mem_, &found), 0);
	EXPECT_STREQ(found, ".snap");
}

TEST_F(Snapshots, AnEmptySnapshotDirectoryListsDotEntriesAndFollowsItsDirectory)
{
	dir_.mkdir("b");
	// An uncommon mode makes the comparison below mean something: a snapshot directory created
	// with a fixed mode would be unlikely to match 0750.
	ASSERT_EQ(::chmod((dir_ / "b").c_str(), 0750), 0);
	struct stat before;
	// Taken from disk before the first mention of b/.snap, so the times compared below are those
	// from before the snapshot directory existed.
	ASSERT_EQ(::stat((dir_ / "b").c_str(), &before), 0);

	// Nothing has created b/.snap explicitly, yet it can be listed and shows the two dot entries
	// only.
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
	// This is the counterpart of removing b above: one real snapshot is enough to make the removal
	// fail, and it has to be left intact by the attempt.
	EXPECT_EQ(rmdir("c"), -1);
	EXPECT_EQ(errno, ENOTEMPTY);
	EXPECT_EQ(list("c/.snap"), (Names{".", "..", "keep"}));
}

TEST_F(Snapshots, AncestorsSnapshotsShowAsNameInodeEntries)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(mkdir(".snap/r1"), 0); // on the share root
	// The directory is in neither copy, so its own snapshot directory has to stay empty although
	// two of its ancestors have snapshots.
	dir_.mkdir("a/later");             // made after both snapshots

	// An inherited entry is named _NAME_INODE, with the inode of the live directory the snapshot
	// was taken of. If a has inode 77, s1 appears below it as _s1_77.
	const std::string s1 = "_s1_" + std::to_string(inode_of(dir_ / "a"));
	const std::string r1 = "_r1_" + std::to_string(inode_of(dir_.path()));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", r1, s1}));
	// In a itself s1 is an own snapshot and keeps its plain name, while r1 comes from the share
	// root and takes the long form. The expected names are in byte order, where an underscore
	// precedes lower-case letters.
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", r1, "s1"}));
	EXPECT_EQ(list(".snap"), (Names{".", "..", "r1"}));
	EXPECT_EQ(list("a/later/.snap"), (Names{".", ".."}));

	// The same subtree inside the ancestor's snapshot, with the same birth time.
	ASSERT_EQ(write_file("a/sub/f2", "changed"), 0);
	// Each path must lead to the part of the ancestor's copy that corresponds to a/sub:
	// .snap/s1/sub below a, and .snap/r1/a/sub below the root.
	EXPECT_EQ(read_file("a/sub/.snap/" + s1 + "/f2"), "two");
	EXPECT_EQ(read_file("a/sub/.snap/" + r1 + "/f2"), "two");
	EXPECT_EQ(list("a/sub/.snap/" + s1), (Names{".", "..", "f2"}));
	EXPECT_EQ(getxattr("a/sub/.snap/" + s1, "ceph.snap.btime"),
		  getxattr("a/.snap/s1", "ceph.snap.btime"));
	EXPECT_EQ(getxattr("a/.snap/" + r1, "ceph.snap.btime"),
		  getxattr(".snap/r1", "ceph.snap.btime"));
	struct stat st;
	ASSERT_EQ(stat("a/sub/.snap/" + s1, &st), 0);
	// Equal inodes show that the entry is the directory within a's snapshot, not another copy made
	// for a/sub.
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
	// An ordinary user cannot unlink entries from a directory of mode 0555, so the removal has to
	// deal with the mode before it can empty it.
	ASSERT_EQ(::chmod((dir_ / "a/.snap/s1/sub").c_str(), 0555), 0); // read-only copies go too
	ASSERT_EQ(rmdir("a/.snap/s1"), 0) << strerror(errno);
	EXPECT_NE(access((dir_ / "a/.snap/s1").c_str(), F_OK), 0);
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s2"}));
	const std::string s2 = "_s2_" + std::to_string(inode_of(dir_ / "a"));
	// Inherited entries are not stored on their own: with s1 gone from a, only s2 is left to show
	// below a/sub.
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
	// The cases are a name in use, one with the leading underscore that marks inherited entries,
	// one in the form kept for unfinished copies, a missing parent and a parent that is a file.
	for (const Case &c : {Case{"a/.snap/s1", EEXIST}, Case{"a/.snap/_under", EINVAL},
			      Case{"a/.snap/.kolvar-new-1", EINVAL},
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
		// Extends the inherited options instead of replacing them, because emulation must be on
		// for the test to show that it stops at the edge of the share.
		return Snapshots::share_options() + "wide links = yes\n";
	}
};

TEST_F(WideSnapshots, PathsOutsideTheShareAreNotEmulated)
{
	TempDir outside;
	outside.mkdir("d");
	errno = 0;
	// Inside the share the mere mention of a snapshot directory succeeds, as the test of an empty
	// one shows. Here the name must stay missing until somebody creates it.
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
		// Written out in full with a second option that replaces the default name .snap for this
		// share.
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
	// The listing now shows .snap but not .snapshots, so hiding follows the configured name as
	// well.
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
	// With emulation on, rmdir removes a snapshot together with its contents. Without it the
	// ordinary rule applies and the file inside prevents the removal.
	EXPECT_EQ(rmdir("a/.snap/s"), -1); // a plain non-empty directory
	EXPECT_EQ(errno, ENOTEMPTY);
}


// --- Hostile trees and hostile users ---

// The pause of a thread that renames in a loop: every rename anywhere makes
// a walk through ".." by openat2 in any process retry (EAGAIN), and tests
// run side by side.
constexpr auto kBetweenRenames = std::chrono::microseconds(20);

// Runs fn, which must never wait for a FIFO's other end: should it still
// run after seconds, a writer opens each of fifos (which wakes a reader
// blocked in open) until it returns. Whether it had to.
bool blocked_on_fifos(const std::vector<std::string> &fifos, int seconds, const std::function<void()> &fn)
{
	// Both flags are shared between the caller's thread and the watchdog, hence atomic. blocked is
	// set when the deadline passes, so an fn that is merely slow counts as blocked too.
	std::atomic<bool> done{false}, blocked{false};
	std::thread watchdog([&] {
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (!done.load()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			if (done.load() || std::chrono::steady_clock::now() < until)
				continue;
			blocked = true;
			for (const auto &fifo : fifos) {
				// O_NONBLOCK keeps the watchdog itself from waiting: with no reader the open fails
				// with ENXIO and is tried again 10 ms later. If the name is a regular file at that
				// moment, it is opened and closed with its contents kept, as nothing truncates it.
				int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				if (fd >= 0)
					::close(fd);
			}
		}
	});
	// fn runs on the calling thread, so the variables it captures need no locking. The join
	// afterwards takes about one 10 ms step of the watchdog.
	fn();
	done = true;
	watchdog.join();
	return blocked;
}

// The process's soft limit of open descriptors lowered for a scope.
class FewDescriptors {
public:
	explicit FewDescriptors(rlim_t n)
	{
		// ok_ stays true only if both calls succeed. The destructor relies on it and never
		// restores limits that were not read or not changed.
		ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
		struct rlimit few = saved_;
		// Lowering the limit closes nothing that is already open. It only makes new descriptors
		// fail once no number below n is free.
		few.rlim_cur = n; // the soft limit only: tools such as valgrind keep the hard one
		ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &few) == 0;
	}
	~FewDescriptors()
	{
		if (ok_)
			setrlimit(RLIMIT_NOFILE, &saved_);
	}
	// A copy would restore the limit a second time, at the end of its own scope, so copying is
	// ruled out.
	FewDescriptors(const FewDescriptors &) = delete;
	FewDescriptors &operator=(const FewDescriptors &) = delete;
	bool ok() const { return ok_; }

private:
	struct rlimit saved_ {};
	bool ok_ = false;
};

// Runs fn in a child process killed after seconds: fn's result as the exit
// status, or 128 + the signal that ended the child.
int in_child(const std::function<int()> &fn, unsigned seconds)
{
	// Returns -1 if the child cannot be started or waited for. An exit status keeps only the low
	// eight bits of fn's result, so fn should return small values.
	pid_t pid = fork();
	if (pid == 0) {
		// The alarm's default action ends the child, so a hang becomes a result: SIGALRM is 14 on
		// Linux, which gives 142.
		alarm(seconds);
		// _exit skips the exit handlers and the flushing of buffers inherited from the parent,
		// which would otherwise run or be written twice.
		_exit(fn());
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The names in a directory on disk, "." and ".." left out, sorted.
Names names_on_disk(const std::string &path)
{
	Names out;
	// The iterator leaves out the dot entries by itself and throws if path is no readable
	// directory. Unlike list(), this reads the disk directly, so hidden and unfinished entries
	// appear.
	for (const auto &e : std::filesystem::directory_iterator(path))
		out.push_back(e.path().filename().string());
	std::sort(out.begin(), out.end());
	return out;
}

bool any_work_name(const std::string &snapdir)
{
	for (const auto &name : names_on_disk(snapdir))
		if (name.rfind(".kolvar-", 0) == 0)
			return true;
	return false;
}

// Type, mode, owner, size and contents of every path below root (itself
// included), links not followed: what must not change.
std::string digest(const std::string &root)
{
	std::string out;
	auto one = [&](const std::string &path) {
		// Times are left out of the record, so reading a file between two digests makes no
		// difference.
		struct stat st {};
		if (::lstat(path.c_str(), &st) != 0) {
			out += path + " missing\n";
			return;
		}
		out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
		       std::to_string(st.st_gid) + " " + std::to_string(st.st_size);
		// Only regular files are opened. Opening a FIFO for reading would wait for a writer, and a
		// link is recorded by its own status alone.
		if (S_ISREG(st.st_mode)) {
			std::ifstream in(path, std::ios::binary);
			out += " " + std::string(std::istreambuf_iterator<char>(in), {});
		}
		out += "\n";
	};
	one(root);
	std::error_code ec;
	// If root is a plain file the iterator starts at its end and the error goes into ec, so the
	// digest is just the line for root. An error on the way ends the walk in the same manner
	// without throwing.
	for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
		one(it->path().string());
	return out;
}

bool has_acl_support(const std::string &path)
{
	// ENODATA means that the file system knows the attribute but none is set, which counts as
	// support. Any other error means that the ACL cannot be used here.
	return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ENODATA;
}

// An access or default ACL in the kernel's xattr form: owner rwx, user uid
// rw-, owning group r-x, mask rwx, others ---.
std::string acl_with_user(uid_t uid)
{
	// Two 16-bit fields and one 32-bit field make 8 bytes without padding, so the entries can be
	// copied as they lie in memory. The value is 4 + 5 * 8 = 44 bytes long.
	struct Entry {
		uint16_t tag, perm;
		uint32_t id;
	};
	const uint32_t version = 2;
	// Only the entry for the named user carries an id; the other four hold all ones in that field.
	const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 6, uid}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}};
	std::string out(reinterpret_cast<const char *>(&version), sizeof(version));
	out.append(reinterpret_cast<const char *>(entries), sizeof(entries));
	return out;
}

std::optional<std::string> xattr_on_disk(const std::string &path, const char *name)
{
	char buf[512];
	// Does not follow a link in the last component. A missing attribute and one longer than 512
	// bytes both come back as no value.
	ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof(buf));
	if (n < 0)
		return std::nullopt;
	return std::string(buf, static_cast<size_t>(n));
}

TEST_F(Snapshots, CopiesKeepAclsAndAttributesButNeverABirthTimeFromTheLiveTree)
{
	make_tree();
	// Checked on a file made by make_tree, since support depends on the file system that holds the
	// test directory.
	if (!has_acl_support(dir_ / "a/f1"))
		GTEST_SKIP() << "no POSIX ACLs on " << dir_.path();
	const std::string acl = acl_with_user(65534);
	// An access ACL ties the group bits of the mode to its mask. With owner rwx, mask rwx and
	// others none, f1 goes from 0640 to 0770, and the mode comparison further down checks that the
	// copy ends up there too.
	ASSERT_EQ(::setxattr((dir_ / "a/f1").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
		<< strerror(errno);
	ASSERT_EQ(::setxattr((dir_ / "a/sub").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
	ASSERT_EQ(::setxattr((dir_ / "a").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
	ASSERT_EQ(::setxattr((dir_ / "a").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
	// Whoever may change the live tree may write this name there; it labels nothing.
	ASSERT_EQ(::setxattr((dir_ / "a").c_str(), "user.ceph.snap.btime", "12345.0", 7, 0), 0);
	ASSERT_EQ(::setxattr((dir_ / "a/sub").c_str(), "user.ceph.snap.btime", "12345.0", 7, 0), 0);
	ASSERT_EQ(::setxattr((dir_ / "a/sub").c_str(), "user.note", "n", 1, 0), 0);

	const double before = seconds_now();
	ASSERT_EQ(mkdir("a/.snap/s"), 0) << strerror(errno);

	struct Case {
		const char *live, *copy, *name;
	};
	for (const Case &c : {Case{"a/f1", "a/.snap/s/f1", "system.posix_acl_access"},
			      Case{"a/f1", "a/.snap/s/f1", "user.tag"},
			      Case{"a/sub", "a/.snap/s/sub", "system.posix_acl_default"},
			      Case{"a/sub", "a/.snap/s/sub", "user.note"},
			      Case{"a", "a/.snap/s", "system.posix_acl_access"},
			      Case{"a", "a/.snap/s", "system.posix_acl_default"},
			      // The snapshot directory made by the first snapshot takes a's ACL.
			      Case{"a", "a/.snap", "system.posix_acl_access"},
			      Case{"a", "a/.snap", "system.posix_acl_default"}}) {
		// The live value is read back from disk instead of using acl, so both sides have gone
		// through the kernel in the same way. The assertion keeps two missing attributes from
		// comparing as equal.
		auto live = xattr_on_disk(dir_ / c.live, c.name);
		ASSERT_TRUE(live) << c.live << " " << c.name;
		EXPECT_EQ(xattr_on_disk(dir_ / c.copy, c.name), live) << c.copy << " " << c.name;
	}
	struct stat live, copy;
	ASSERT_EQ(::stat((dir_ / "a/f1").c_str(), &live), 0);
	ASSERT_EQ(::stat((dir_ / "a/.snap/s/f1").c_str(), &copy), 0);
	EXPECT_EQ(copy.st_mode, live.st_mode);

	// The birth time is the emulation's own, on the snapshot entry only.
	auto btime = getxattr("a/.snap/s", "ceph.snap.btime");
	ASSERT_TRUE(btime);
	// Had the planted 12345.0 been copied onto the snapshot, the value would lie far below the
	// time taken just before the mkdir.
	EXPECT_GE(std::stod(*btime), before - 0.001);
	// The live a/sub carries the planted attribute but its copy must not, while user.note on the
	// same directory was kept. So this one name is filtered, not the whole user namespace.
	EXPECT_FALSE(xattr_on_disk(dir_ / "a/.snap/s/sub", "user.ceph.snap.btime"));
}

TEST_F(Snapshots, WorkInProgressIsNeverListedAndLeftoversGoWithTheNextSnapshot)
{
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	// What a process killed mid-copy or mid-removal leaves behind.
	dir_.mkdir("a/.snap/.kolvar-new-0123/sub");
	dir_.write("a/.snap/.kolvar-new-0123/sub/f", "partial");
	dir_.mkdir("a/.snap/.kolvar-old-4567");
	// Without write permission on these directories an ordinary user cannot empty them, so the
	// clean-up has to cope with modes that an unfinished copy may have left.
	ASSERT_EQ(::chmod((dir_ / "a/.snap/.kolvar-new-0123/sub").c_str(), 0500), 0);
	ASSERT_EQ(::chmod((dir_ / "a/.snap/.kolvar-new-0123").c_str(), 0500), 0);

	const std::string s1 = "_s1_" + std::to_string(inode_of(dir_ / "a"));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", s1}));
	EXPECT_TRUE(getxattr("a/.snap/s1", "ceph.snap.btime"));
	errno = 0;
	// A work name is treated as if it did not exist, even though its directory is on disk.
	EXPECT_EQ(rmdir("a/.snap/.kolvar-old-4567"), -1);
	EXPECT_EQ(errno, ENOENT);

	ASSERT_EQ(mkdir("a/.snap/s2"), 0) << strerror(errno);
	// Read from disk, because list() would hide leftovers whether or not they had been swept.
	EXPECT_EQ(names_on_disk(dir_ / "a/.snap"), (Names{"s1", "s2"}));
	dir_.mkdir("a/.snap/.kolvar-new-89ab");
	// A removal sweeps as well: the work directory made just before is gone together with s1.
	ASSERT_EQ(rmdir("a/.snap/s1"), 0);
	EXPECT_EQ(names_on_disk(dir_ / "a/.snap"), (Names{"s2"}));
}

TEST_F(Snapshots, ADirectoryWhoseSnapshotsHoldOnlyLeftoversCanBeRemoved)
{
	// Built directly on disk, so the only thing below b is a snapshot directory holding an
	// unfinished removal. That must not count as a snapshot and make rmdir fail with ENOTEMPTY.
	dir_.mkdir("b/.snap/.kolvar-old-0123/sub");
	dir_.write("b/.snap/.kolvar-old-0123/sub/f", "f");
	EXPECT_EQ(list("b"), (Names{".", ".."}));
	EXPECT_EQ(rmdir("b"), 0) << strerror(errno);
	EXPECT_NE(::access((dir_ / "b").c_str(), F_OK), 0);
}

TEST_F(Snapshots, AKilledCopyLeavesNoEntryAndVersionsStillWork)
{
	if (getenv("KOLVAR_TEST_POSIX_TIMEOUT") != nullptr)
		GTEST_SKIP() << "a worker takes no signals: SIGXFSZ cannot end the copy there (it gets EFBIG)";
	make_tree();
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	// Enough to copy that the copy is cut short: the child may write no file
	// beyond 64 KiB, and the system ends it with SIGXFSZ when it tries.
	std::string big(1 << 20, 'x');
	for (int i = 0; i < 8; i++)
		dir_.write("a/sub/big" + std::to_string(i), big);
	// Everything that changes the process happens in the child, so neither the signal setting nor
	// the file size limit outlasts it.
	const int status = in_child([&] {
		// A disposition of "ignore" would be inherited through fork, and the write would then fail
		// with EFBIG instead of ending the child.
		signal(SIGXFSZ, SIG_DFL);
		const struct rlimit small = {64 * 1024, 64 * 1024};
		setrlimit(RLIMIT_FSIZE, &small);
		return mkdir("a/.snap/s2") == 0 ? 0 : 1;
	}, 60);
	ASSERT_EQ(status, 128 + SIGXFSZ);
	// Makes sure that the child died with a copy under way. Without a work directory the checks
	// below would pass without testing anything.
	ASSERT_TRUE(any_work_name(dir_ / "a/.snap")) << "the copy was not interrupted";

	const std::string s1 = "_s1_" + std::to_string(inode_of(dir_ / "a"));
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", s1}));
	EXPECT_TRUE(getxattr("a/.snap/s1", "ceph.snap.btime"));
	EXPECT_TRUE(getxattr("a/sub/.snap/" + s1, "ceph.snap.btime"));
	errno = 0;
	// The interrupted snapshot must not be visible under its final name, not even in part.
	EXPECT_EQ(stat("a/.snap/s2", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);

	// The next snapshot clears what the killed one left, and is whole.
	ASSERT_EQ(mkdir("a/.snap/s2"), 0) << strerror(errno);
	EXPECT_FALSE(any_work_name(dir_ / "a/.snap"));
	// big7 is the last file written in the live tree, and comparing its full mebibyte shows that
	// nothing was taken over from the copy cut short at 64 KiB.
	EXPECT_EQ(dir_.read("a/.snap/s2/sub/big7"), big);
	EXPECT_TRUE(getxattr("a/.snap/s2", "ceph.snap.btime"));
}

TEST_F(Snapshots, SpecialFilesAreCopiedAsWhatTheyAreWithoutBlocking)
{
	dir_.mkdir("a");
	dir_.write("a/plain", "p");
	ASSERT_EQ(::mkfifo((dir_ / "a/fifo").c_str(), 0640), 0); // no writer: an open would block
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(sock, 0);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	const std::string sock_path = dir_ / "a/sock";
	// A Unix socket address holds a short path only. The strict comparison leaves room for the
	// terminator that the memcpy takes along.
	ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
	memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
	// Binding creates the socket's entry in the directory. The entry outlives the descriptor,
	// which is closed right away.
	ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	::close(sock);
	// Device nodes can be created by a privileged process only, so this entry and its case below
	// are left out for other users.
	const bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(::mknod((dir_ / "a/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
		ASSERT_EQ(::lchown((dir_ / "a/null").c_str(), 65534, 65534), 0);
	}

	const std::vector<std::string> fifo = {dir_ / "a/fifo"};
	int rc = -1;
	// rc is set inside the call and read after it returns, so a copy that fails and a copy that
	// hangs are reported separately.
	EXPECT_FALSE(blocked_on_fifos(fifo, 20, [&] { rc = mkdir("a/.snap/s"); }));
	ASSERT_EQ(rc, 0) << strerror(errno);

	struct Case {
		const char *name;
		mode_t type;
	};
	std::vector<Case> cases = {{"fifo", S_IFIFO}, {"sock", S_IFSOCK}, {"plain", S_IFREG}};
	if (root)
		cases.push_back({"null", S_IFCHR});
	for (const Case &c : cases) {
		struct stat live, copy;
		ASSERT_EQ(::lstat((dir_ / (std::string("a/") + c.name)).c_str(), &live), 0) << c.name;
		ASSERT_EQ(::lstat((dir_ / (std::string("a/.snap/s/") + c.name)).c_str(), &copy), 0) << c.name;
		// The type is checked against a constant as well as against the live entry, so a mistake
		// in setting up the live tree cannot hide behind two equal modes.
		EXPECT_EQ(copy.st_mode & S_IFMT, c.type) << c.name;
		EXPECT_EQ(copy.st_mode, live.st_mode) << c.name;
		EXPECT_EQ(copy.st_uid, live.st_uid) << c.name;
		EXPECT_EQ(copy.st_rdev, live.st_rdev) << c.name;
		EXPECT_EQ(copy.st_mtim.tv_sec, live.st_mtim.tv_sec) << c.name;
		EXPECT_EQ(copy.st_mtim.tv_nsec, live.st_mtim.tv_nsec) << c.name;
	}
	// And removed as they are.
	EXPECT_FALSE(blocked_on_fifos(fifo, 20, [&] { rc = rmdir("a/.snap/s"); }));
	ASSERT_EQ(rc, 0) << strerror(errno);
	// The snapshot directory itself remains after its last snapshot is gone, just with nothing in
	// it.
	EXPECT_EQ(names_on_disk(dir_ / "a/.snap"), Names{});
}

TEST_F(Snapshots, AFileTurnedIntoAFifoWhileBeingCopiedNeverBlocksTheCopy)
{
	dir_.mkdir("a");
	dir_.write("a/flip", "data");
	ASSERT_EQ(::mkfifo((dir_ / "a/flop").c_str(), 0600), 0);
	std::atomic<bool> stop{false};
	std::thread flipper([&] {
		// The two names trade places over and over: each is now a file, now a FIFO.
		const std::string a = dir_ / "a/flip", b = dir_ / "a/flop";
		while (!stop.load()) {
			(void)renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
			std::this_thread::sleep_for(kBetweenRenames);
		}
	});
	int failed = 0;
	// Both names are handed to the watchdog, since either may be the FIFO at the moment a copy
	// gets stuck.
	const bool blocked = blocked_on_fifos({dir_ / "a/flip", dir_ / "a/flop"}, 20, [&] {
		// The loop's own 5 seconds lie well inside the 20 seconds of the watchdog, so a slow
		// machine takes fewer snapshots instead of being reported as blocked.
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; i++)
			failed += mkdir("a/.snap/s" + std::to_string(i)) != 0;
	});
	stop = true;
	flipper.join();
	EXPECT_FALSE(blocked);
	EXPECT_EQ(failed, 0);

	// Every copy holds each name as one of the two things it was.
	for (const auto &snap : names_on_disk(dir_ / "a/.snap")) {
		for (const char *name : {"flip", "flop"}) {
			const std::string path = dir_ / ("a/.snap/" + snap + "/" + name);
			struct stat st;
			if (::lstat(path.c_str(), &st) != 0)
				continue; // between its two names at that moment
			// A regular file has to hold the complete text. An empty file in the place of the
			// FIFO, or a FIFO read as if it were data, would fail here.
			EXPECT_TRUE(S_ISFIFO(st.st_mode) ||
				    (S_ISREG(st.st_mode) && dir_.read("a/.snap/" + snap + "/" + name) == "data"))
				<< path;
		}
	}
}

TEST_F(Snapshots, A600LevelTreeCopiesAndGoesWithFewDescriptors)
{
	// More levels than the 256 descriptors allowed below, so a walk that kept one open per level
	// would run out.
	constexpr int kDepth = 600;
	dir_.mkdir("deep");
	{
		int fd = ::open((dir_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(fd, 0);
		// Goes down one level at a time, opening the child before closing its parent, so that
		// building the tree holds no more than two descriptors of it.
		for (int i = 0; i < kDepth; i++) {
			ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
			int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
			::close(fd);
			ASSERT_GE(next, 0);
			fd = next;
		}
		int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
		ASSERT_EQ(write(leaf, "bottom", 6), 6);
		::close(leaf);
		::close(fd);
	}
	ASSERT_EQ(stat("deep/.snap", nullptr), 0); // the connection keeps a descriptor of deep from now on
	const size_t fds = open_fd_count();
	{
		// The inner scope puts the limit back before the descriptors are counted and the deep file
		// is read.
		FewDescriptors few(256);
		ASSERT_TRUE(few.ok());
		ASSERT_EQ(mkdir("deep/.snap/s"), 0) << strerror(errno);
	}
	// A descriptor left open on any level of the walk would raise this count.
	EXPECT_EQ(open_fd_count(), fds);

	std::string below = "deep/.snap/s";
	// Each level adds two characters, 1200 in all, which still fits into a single path for a
	// direct read of the leaf.
	for (int i = 0; i < kDepth; i++)
		below += "/d";
	EXPECT_EQ(dir_.read(below + "/leaf"), "bottom");
	EXPECT_TRUE(getxattr("deep/.snap/s", "ceph.snap.btime"));

	{
		FewDescriptors few(256);
		ASSERT_TRUE(few.ok());
		ASSERT_EQ(rmdir("deep/.snap/s"), 0) << strerror(errno);
	}
	EXPECT_EQ(open_fd_count(), fds);
	EXPECT_EQ(names_on_disk(dir_ / "deep/.snap"), Names{});
}

TEST_F(Snapshots, RemovalUnlinksLinksInsideTheSnapshotAndNeverFollowsThem)
{
	TempDir outside;
	outside.mkdir("keep");
	outside.write("keep/f", "k");
	make_tree();
	// One link sits at the top of the tree and the other a level down, so both the first directory
	// of the removal and its descent into sub meet a link to a directory.
	ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "a/out").c_str()), 0);
	ASSERT_EQ(::symlink((outside / "keep").c_str(), (dir_ / "a/sub/out2").c_str()), 0);
	ASSERT_EQ(mkdir("a/.snap/s"), 0);
	// Recorded after the snapshot is taken, so that any difference can only stem from the removal.
	const std::string before = digest(outside.path()) + digest(dir_ / "a/f1");
	ASSERT_EQ(rmdir("a/.snap/s"), 0) << strerror(errno);
	EXPECT_EQ(digest(outside.path()) + digest(dir_ / "a/f1"), before);
	EXPECT_EQ(names_on_disk(dir_ / "a/.snap"), Names{});
}

TEST_F(Snapshots, ASnapshotDirectoryThatIsNoDirectoryIsRefusedNeverFollowed)
{
	// plant puts something at the snapshot directory's path, and err is the errno that both taking
	// and removing a snapshot must then give: EIO for a link, ENOTDIR for anything else that is no
	// directory.
	struct Case {
		const char *what;
		std::function<void(const std::string &snap)> plant;
		int err;
	};
	const std::vector<Case> cases = {
		{"a link to a directory of the share",
		 [](const std::string &snap) { ASSERT_EQ(::symlink("../b", snap.c_str()), 0); }, EIO},
		{"a link to a file of the share",
		 [](const std::string &snap) { ASSERT_EQ(::symlink("../b/s/keep", snap.c_str()), 0); }, EIO},
		{"a regular file",
		 [](const std::string &snap) { std::ofstream(snap) << "x"; }, ENOTDIR},
		{"a FIFO",
		 [](const std::string &snap) { ASSERT_EQ(::mkfifo(snap.c_str(), 0600), 0); }, ENOTDIR},
	};
	// The directory s gives the rmdir below something to find: if the link to b were followed,
	// a/.snap/s would be an existing directory with a file in it.
	dir_.mkdir("b/s");
	dir_.write("b/s/keep", "k");
	ASSERT_EQ(::chmod((dir_ / "b/s/keep").c_str(), 0600), 0);
	ASSERT_EQ(::chmod((dir_ / "b").c_str(), 0711), 0);
	for (const auto &c : cases) {
		dir_.mkdir("a");
		// The modes of a (0777), b (0711) and keep (0600) all differ. If a snapshot directory's
		// mode were matched to a's through the link, the digest of b would change.
		ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0777), 0);
		c.plant(dir_ / "a/.snap");
		const std::string before = digest(dir_ / "b");
		auto bounded = [&](const std::function<int()> &call) {
			int err = 0;
			// errno is read straight after the call, before the watchdog is joined and anything
			// else can overwrite it. Success becomes 0, so one number covers both outcomes.
			EXPECT_FALSE(blocked_on_fifos({dir_ / "a/.snap"}, 20, [&] { err = call() == 0 ? 0 : errno; }))
				<< c.what;
			return err;
		};
		EXPECT_EQ(bounded([&] { return mkdir("a/.snap/t"); }), c.err) << c.what;
		EXPECT_EQ(bounded([&] { return rmdir("a/.snap/s"); }), c.err) << c.what;
		// Looking at the entry still works, and for the FIFO it has to do so without waiting. Only
		// changes are refused.
		EXPECT_EQ(bounded([&] { return stat("a/.snap", nullptr); }), 0) << c.what;
		EXPECT_EQ(digest(dir_ / "b"), before) << c.what;
		// Clears the planted entry for the next case. Links are removed as links, so b survives
		// for all of them.
		std::filesystem::remove_all(dir_ / "a");
	}
}

TEST_F(Snapshots, ConcurrentSnapshotsOfOneDirectoryAreEachWhole)
{
	make_tree();
	for (int i = 0; i < 50; i++)
		dir_.write("a/sub/f" + std::to_string(i), std::string(4096, 'a' + i % 26));
	constexpr int kThreads = 4, kRounds = 15;
	std::vector<std::unique_ptr<kolvar::Connection>> conns;
	for (int t = 0; t < kThreads; t++) {
		// Each thread works through a connection of its own, so what they share is the directory
		// on disk.
		conns.push_back(connect(kolvar::Identity::current()));
		conns.back()->allow_snapshot_changes(true);
	}
	// One slot per thread, written by that thread alone and read after the joins, so no lock is
	// needed.
	std::vector<int> failures(kThreads, 0);
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		// t is captured by value because the loop goes on changing its variable while the threads
		// start.
		threads.emplace_back([&, t] {
			for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < until; i++) {
				const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
				if (mkdir("a/.snap/" + name, 0755, conns[t].get()) != 0)
					failures[t]++;
				// Every other one goes again at once, while the others copy.
				Fname f("a/.snap/" + name);
				// Odd rounds are removed again: of 15 rounds, 7 go and 8 stay, so at most 32
				// snapshots are left from four threads. AT_REMOVEDIR makes this call an rmdir.
				if (i % 2 == 1 && smb_vfs_call_unlinkat(top(conns[t].get()), conns[t]->conn()->cwd_fsp,
									 f.get(), AT_REMOVEDIR) != 0)
					failures[t]++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	// A sweep of leftovers that took another thread's unfinished copy for an abandoned one would
	// make that thread's mkdir fail and be counted here.
	EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
	EXPECT_FALSE(any_work_name(dir_ / "a/.snap"));
	for (const auto &snap : names_on_disk(dir_ / "a/.snap")) {
		EXPECT_EQ(dir_.read("a/.snap/" + snap + "/sub/f49"), std::string(4096, 'a' + 49 % 26)) << snap;
		EXPECT_TRUE(getxattr("a/.snap/" + snap, "ceph.snap.btime")) << snap;
	}
}

// The calls the layer makes for mkdir and rmdir of DIR/<snapdir>/NAME, on a
// descriptor of DIR held by the caller.
class SnapshotCalls : public Snapshots {
protected:
	// The state belongs to the connection behind top() and is borrowed, not copied.
	const kolvar::posix::ConnState &state() { return *kolvar::posix::state_of(top()); }
	// An O_PATH descriptor names the directory without opening it for reading, so the functions
	// under test must manage with that. The caller checks for -1 and closes it.
	int held(const std::string &rel)
	{
		return ::open((dir_ / rel).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
};

TEST_F(SnapshotCalls, TheFirstSnapshotMakesTheSnapshotDirectoryLikeItsDirectory)
{
	dir_.mkdir("d/sub");
	dir_.write("d/f", "x");
	ASSERT_EQ(::chmod((dir_ / "d").c_str(), 0750), 0);
	if (geteuid() == 0) {
		ASSERT_EQ(::chown((dir_ / "d").c_str(), 65534, 65534), 0);
	}
	const bool acls = has_acl_support(dir_ / "d");
	const std::string acl = acl_with_user(65534);
	if (acls) {
		ASSERT_EQ(::setxattr((dir_ / "d").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
	}
	struct stat before;
	ASSERT_EQ(::stat((dir_ / "d").c_str(), &before), 0);

	int fd = held("d");
	ASSERT_GE(fd, 0);
	// These functions return 0 or a negative errno value and are checked by their result, not
	// through errno.
	EXPECT_EQ(kolvar::posix::take_snapshot(state(), fd, "s"), 0);
	::close(fd);

	struct stat d, snap;
	ASSERT_EQ(::stat((dir_ / "d").c_str(), &d), 0);
	ASSERT_EQ(::lstat((dir_ / "d/.snap").c_str(), &snap), 0);
	EXPECT_TRUE(S_ISDIR(snap.st_mode));
	// Compared with d as it is now, after any ACL was set, so the group bits that the ACL's mask
	// determines are included.
	EXPECT_EQ(snap.st_mode, d.st_mode);
	EXPECT_EQ(snap.st_uid, d.st_uid);
	EXPECT_EQ(snap.st_gid, d.st_gid);
	if (acls) {
		EXPECT_EQ(xattr_on_disk(dir_ / "d/.snap", "system.posix_acl_access"), acl);
	}
	EXPECT_EQ(d.st_mtim.tv_sec, before.st_mtim.tv_sec); // no change of d to its users
	EXPECT_EQ(d.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
	EXPECT_EQ(dir_.read("d/.snap/s/f"), "x");
	EXPECT_TRUE(xattr_on_disk(dir_ / "d/.snap/s", "user.ceph.snap.btime"));
}

TEST_F(SnapshotCalls, TheHeldDirectoryIsSnapshottedWhateverItsPathNowNames)
{
	dir_.mkdir("d");
	dir_.write("d/f", "held");
	int fd = held("d");
	ASSERT_GE(fd, 0);
	// The descriptor still refers to the renamed directory, while a new d with other contents
	// takes over the old path. Work done by path would end up in the wrong one of the two.
	ASSERT_EQ(::rename((dir_ / "d").c_str(), (dir_ / "moved").c_str()), 0);
	dir_.mkdir("d");
	dir_.write("d/f", "new");
	EXPECT_EQ(kolvar::posix::take_snapshot(state(), fd, "s"), 0);
	EXPECT_EQ(dir_.read("moved/.snap/s/f"), "held");
	EXPECT_NE(::access((dir_ / "d/.snap").c_str(), F_OK), 0);
	// The removal uses the same descriptor, so it too has to find the snapshot below moved.
	EXPECT_EQ(kolvar::posix::remove_snapshot(state(), fd, "s"), 0);
	EXPECT_EQ(names_on_disk(dir_ / "moved/.snap"), Names{});
	::close(fd);
}

TEST_F(SnapshotCalls, ResultsForNamesTakenMissingOrImpossible)
{
	dir_.mkdir("d");
	dir_.mkdir("e");
	int d = held("d"), e = held("e");
	ASSERT_GE(d, 0);
	ASSERT_GE(e, 0);
	ASSERT_EQ(kolvar::posix::take_snapshot(state(), d, "s"), 0);
	// Planted after the snapshot was taken, since taking one clears such leftovers.
	dir_.mkdir("d/.snap/.kolvar-old-1");
	using Call = int (*)(const kolvar::posix::ConnState &, int, std::string_view);
	struct Case {
		const char *what;
		Call call;
		int fd;
		std::string_view name;
		int result;
	};
	// All the cases are refused, so none of them changes the state that the next one expects: s
	// exists in d, and e has no snapshot directory.
	const Case cases[] = {
		{"take a name taken", kolvar::posix::take_snapshot, d, "s", -EEXIST},
		{"take an empty name", kolvar::posix::take_snapshot, d, "", -EINVAL},
		{"take .", kolvar::posix::take_snapshot, d, ".", -EINVAL},
		{"take ..", kolvar::posix::take_snapshot, d, "..", -EINVAL},
		{"take a path", kolvar::posix::take_snapshot, d, "x/y", -EINVAL},
		{"take an ancestor's entry name", kolvar::posix::take_snapshot, d, "_x", -EINVAL},
		{"take a work name", kolvar::posix::take_snapshot, d, ".kolvar-new-1", -EINVAL},
		{"remove a work name", kolvar::posix::remove_snapshot, d, ".kolvar-old-1", -ENOENT},
		{"remove a missing name", kolvar::posix::remove_snapshot, d, "missing", -ENOENT},
		{"remove a path", kolvar::posix::remove_snapshot, d, "s/x", -EINVAL},
		{"remove where there is no snapshot directory", kolvar::posix::remove_snapshot, e, "s", -ENOENT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.call(state(), c.fd, c.name), c.result) << c.what;
	EXPECT_NE(::access((dir_ / "e/.snap").c_str(), F_OK), 0) << "a removal made a snapshot directory";
	EXPECT_EQ(kolvar::posix::remove_snapshot(state(), d, "s"), 0);
	// The planted work directory is gone too: the successful removal of s swept it along.
	EXPECT_EQ(names_on_disk(dir_ / "d/.snap"), Names{});
	::close(d);
	::close(e);
}

// A share on a small tmpfs of its own (root only).
class SmallTmpfs : public Snapshots {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "mounting a tmpfs needs root";
		// Mounted over dir_ before the inherited set-up runs, so that whatever that opens or
		// creates there lies on the tmpfs and not on the directory underneath.
		if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0)
			GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
		mounted_ = true;
		Snapshots::SetUp();
	}
	void TearDown() override
	{
		// The share is taken down before its file system goes. The detaching unmount also works
		// while something still holds a descriptor there.
		Snapshots::TearDown();
		if (mounted_)
			::umount2(dir_.path().c_str(), MNT_DETACH);
	}
	// GoogleTest calls TearDown even after SetUp has skipped the test, so this tells whether there
	// is a mount to undo.
	bool mounted_ = false;
};

TEST_F(SmallTmpfs, ASparseGigabyteCopiesAsSparse)
{
	// One gibibyte is sixteen times the size of the tmpfs, so a copy that wrote out the holes
	// could not succeed at all.
	constexpr off_t kSize = off_t{1} << 30;
	dir_.mkdir("a");
	const std::string live = dir_ / "a/sparse";
	{
		int fd = ::open(live.c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
		ASSERT_EQ(pwrite(fd, "middle", 6, kSize / 2), 6);
		// Writing the last four bytes brings the file to exactly kSize. The three short pieces are
		// all the data it holds.
		ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
		::close(fd);
	}
	ASSERT_EQ(mkdir("a/.snap/s"), 0) << strerror(errno);

	const std::string copy = dir_ / "a/.snap/s/sparse";
	struct stat st;
	ASSERT_EQ(::stat(copy.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, kSize);
	EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes were written out";
	int fd = ::open(copy.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	struct Case {
		off_t at;
		std::string text;
	};
	// The last case reads at 256 MiB, inside the first hole, where the copy must give zero bytes.
	for (const Case &c : {Case{0, "head"}, Case{kSize / 2, "middle"}, Case{kSize - 4, "tail"},
			      Case{kSize / 4, std::string(8, '\0')}}) {
		// Filled with question marks first, so that bytes the read did not deliver cannot be taken
		// for the zeros of a hole.
		std::string got(c.text.size(), '?');
		EXPECT_EQ(pread(fd, got.data(), got.size(), c.at), static_cast<ssize_t>(got.size()));
		EXPECT_EQ(got, c.text) << c.at;
	}
	::close(fd);
}

// A user who owns a directory of the share swaps it, and its snapshot
// directory, with links to files and directories the user cannot change, while
// snapshots are taken, listed and removed as that user. Root's work never
// reaches them. Run with and without wide links.
class SnapdirSwap : public Snapshots, public ::testing::WithParamInterface<bool> {
protected:
	std::string share_options() const override
	{
		return Snapshots::share_options() + "force user = nobody\n" +
		       (GetParam() ? "wide links = yes\n" : "");
	}
	void SetUp() override
	{
		// Skips before the inherited set-up, since the test is about what a root process does on
		// behalf of another user.
		if (geteuid() != 0)
			GTEST_SKIP() << "needs a process running as root";
		Snapshots::SetUp();
	}
};

TEST_P(SnapdirSwap, RootNeverActsOnWhatTheLinkReaches)
{
	TempDir outside;
	outside.write("secret", "s");
	outside.mkdir("t/inner");
	outside.write("t/inner/keep", "k");
	ASSERT_EQ(::chmod((outside / "secret").c_str(), 0600), 0);
	ASSERT_EQ(::chmod((outside / "t").c_str(), 0700), 0);
	dir_.mkdir("rootdir/t/inner"); // root's, inside the share
	dir_.write("rootdir/t/inner/keep", "k");
	dir_.write("rootdir/secret", "s");
	ASSERT_EQ(::chmod((dir_ / "rootdir/secret").c_str(), 0600), 0);
	ASSERT_EQ(::chmod((dir_ / "rootdir").c_str(), 0700), 0);
	dir_.mkdir("home/mine/sub"); // home and all in it are the user's
	dir_.write("home/mine/f", "mine");
	for (const char *p : {"home", "home/mine", "home/mine/sub", "home/mine/f"})
		ASSERT_EQ(::chown((dir_ / p).c_str(), 65534, 65534), 0);
	ASSERT_EQ(mkdir("home/mine/.snap/first"), 0) << strerror(errno);

	const std::vector<std::string> links = {outside / "secret", outside / "t", "../rootdir/secret",
						"../rootdir/t", "../rootdir"};
	for (size_t i = 0; i < links.size(); i++) {
		const std::string name = dir_ / ("home/mine/l" + std::to_string(i));
		ASSERT_EQ(::symlink(links[i].c_str(), name.c_str()), 0);
		ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
	}
	// And links to put in the place of the directory itself.
	const std::vector<std::string> dir_links = {outside / "t", "../rootdir", "../rootdir/t"};
	for (size_t i = 0; i < dir_links.size(); i++) {
		const std::string name = dir_ / ("home/d" + std::to_string(i));
		ASSERT_EQ(::symlink(dir_links[i].c_str(), name.c_str()), 0);
		ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
	}
	// Holds types, modes, owners, sizes and contents of both trees, so a changed mode or owner is
	// noticed as well as a deleted file.
	const std::string before = digest(outside.path()) + digest(dir_ / "rootdir");

	const std::string snap = dir_ / "home/mine/.snap", mine = dir_ / "home/mine";
	// The descriptor stays with the real snapshot directory while its name is being exchanged, so
	// the fchmod in the thread can never hit a link's target.
	int real = ::open(snap.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(real, 0);
	std::atomic<bool> stop{false};
	std::thread attacker([&] {
		for (size_t n = 0; !stop.load(); n++) {
			// Out of step with mine, so each look at it wants to set its mode.
			(void)fchmod(real, (n & 1) ? 0700 : 0750);
			// Now the snapshot directory, now the directory itself trades places with a link.
			const bool whole = n % 3 == 2;
			const std::string &which = whole ? mine : snap;
			const std::string link = whole ? dir_ / ("home/d" + std::to_string(n / 3 % dir_links.size()))
						       : dir_ / ("home/mine/l" + std::to_string(n % links.size()));
			(void)renameat2(AT_FDCWD, which.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
			std::this_thread::yield();
			(void)renameat2(AT_FDCWD, which.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
			std::this_thread::sleep_for(kBetweenRenames);
		}
	});
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// The results are ignored because each call may succeed or fail, depending on what the names
	// lead to at that moment. What is judged is the digest afterwards.
	for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < until; round++) {
		(void)mkdir("home/mine/.snap/t");
		(void)stat("home/mine/.snap", nullptr);
		(void)list("home/mine/.snap");
		(void)rmdir("home/mine/.snap/t");
		(void)rmdir("home/mine/.snap/inner");
	}
	stop = true;
	attacker.join();
	::close(real);

	// The thread has been joined by now, so nothing moves while the trees are read again.
	EXPECT_EQ(digest(outside.path()) + digest(dir_ / "rootdir"), before);
	// The directory itself still works as before.
	struct stat st;
	ASSERT_EQ(::lstat(snap.c_str(), &st), 0);
	ASSERT_TRUE(S_ISDIR(st.st_mode));
	(void)rmdir("home/mine/.snap/t");
	// A new name, so that neither the snapshot called first nor whatever the loop left as t can
	// get in its way.
	ASSERT_EQ(mkdir("home/mine/.snap/after"), 0) << strerror(errno);
	EXPECT_EQ(dir_.read("home/mine/.snap/after/f"), "mine");
	EXPECT_TRUE(getxattr("home/mine/.snap/after", "ceph.snap.btime"));
}

// Runs the test once without and once with wide links, and names the two runs accordingly instead
// of numbering them.
INSTANTIATE_TEST_SUITE_P(WideLinks, SnapdirSwap, ::testing::Bool(),
			 [](const auto &info) { return info.param ? "Allowed" : "Refused"; });


TEST_F(SmallTmpfs, ACopyThatDoesNotFitLeavesNothingBehind)
{
	dir_.mkdir("a/sub");
	dir_.write("a/sub/small", "s");
	// 40 MiB fits into the 64 MiB file system once, but the copy would bring it to 80, so the
	// space runs out in the middle of the large file.
	dir_.write("a/sub/large", std::string(40 << 20, 'x')); // dense: two of them do not fit
	struct statvfs before;
	ASSERT_EQ(::statvfs(dir_.path().c_str(), &before), 0);

	errno = 0;
	EXPECT_EQ(mkdir("a/.snap/s"), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(names_on_disk(dir_ / "a/.snap"), Names{});
	struct statvfs after;
	ASSERT_EQ(::statvfs(dir_.path().c_str(), &after), 0);
	// The free blocks may fall short by up to 16, because the snapshot directory made for the
	// attempt stays. A remaining part of the large file would take up far more.
	EXPECT_GE(after.f_bfree + 16, before.f_bfree) << "the partial copy was not removed";
	EXPECT_EQ(list("a/.snap"), (Names{".", ".."}));
}

} // namespace
} // namespace posix_test
