// What the posix layer does on its own, below any module: reads write
// nothing (no snapshot directory is made to be looked at), a change whose
// record carries a timewarp stamp is refused, the snapshot machinery's
// unfinished work is never listed, and no open waits on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include <kolvar/services.h>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

bool exists(const std::string &path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0;
}

class Emulated : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }
};

TEST_F(Emulated, ReadsOfAMissingSnapshotDirectoryMakeNone)
{
	dir_.mkdir("a/sub");
	dir_.write("a/f", "f");
	ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0750), 0);
	struct stat a;
	ASSERT_EQ(::stat((dir_ / "a").c_str(), &a), 0);

	// Its status: a directory with a's owner and mode.
	struct stat st;
	ASSERT_EQ(stat("a/.snap", &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode, a.st_mode);
	EXPECT_EQ(st.st_uid, a.st_uid);
	EXPECT_EQ(st.st_gid, a.st_gid);
	ASSERT_EQ(lstat("a/.snap", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// Listed empty, and nothing is below it.
	EXPECT_EQ(list("a/.snap"), (Names{".", ".."}));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", ".."}));
	errno = 0;
	EXPECT_EQ(stat("a/.snap/s1", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_FALSE(getxattr("a/.snap", "user.anything"));
	EXPECT_EQ(errno, ENODATA);
	char *found = nullptr;
	Fname fa("a");
	EXPECT_EQ(smb_vfs_call_get_real_filename(top(), fa.get(), ".snap", mem_, &found), 0);
	EXPECT_STREQ(found, ".snap");
	// Its descriptor stands for it, not for a: status, attributes, listing.
	auto h = open("a/.snap", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(h) << strerror(errno);
	ASSERT_EQ(smb_vfs_call_fstat(top(), h->get(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	char buf[64];
	EXPECT_EQ(smb_vfs_call_flistxattr(top(), h->get(), buf, sizeof(buf)), 0);
	auto below = [&](const char *name) {
		Fname f(name);
		errno = 0;
		int fd = smb_vfs_call_openat(top(), h->get(), f.get(), nullptr, O_RDONLY, 0);
		if (fd >= 0)
			::close(fd);
		return fd >= 0 ? 0 : errno;
	};
	EXPECT_EQ(below("f"), ENOENT);
	// Its stream lists the dot entries only, and closes cleanly (with the descriptor).
	void *stream = smb_vfs_call_fdopendir(top(), h->get(), nullptr, 0);
	ASSERT_NE(stream, nullptr) << strerror(errno);
	Names names;
	while (struct dirent *de = smb_vfs_call_readdir(top(), h->get(), stream))
		names.emplace_back(de->d_name);
	EXPECT_EQ(names, (Names{".", ".."}));
	EXPECT_EQ(smb_vfs_call_closedir(top(), stream), 0) << strerror(errno);
	h->fsp.fd = -1;
	// Entered as the current directory, it is still the snapshot directory.
	ASSERT_EQ(chdir("a/.snap"), 0) << strerror(errno);
	EXPECT_EQ(list("."), (Names{".", ".."}));
	errno = 0;
	EXPECT_FALSE(read_file("f"));
	EXPECT_EQ(errno, ENOENT);
	ASSERT_EQ(chdir(dir_.path()), 0);

	EXPECT_FALSE(exists(dir_ / "a/.snap"));
	EXPECT_FALSE(exists(dir_ / "a/sub/.snap"));
	EXPECT_FALSE(exists(dir_ / ".snap"));
}

TEST_F(Emulated, ReadsInsideASnapshotMakeNoSnapshotDirectoryThere)
{
	dir_.mkdir("a/sub");
	dir_.write("a/sub/f", "f");
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(symlink(".snap/s1/sub", (dir_ / "a/in").c_str()), 0);
	const std::string s1 = "_s1_" + std::to_string([&] {
		struct stat st;
		::stat((dir_ / "a").c_str(), &st);
		return st.st_ino;
	}());
	EXPECT_EQ(list("a/in/.snap"), (Names{".", ".."}));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", s1}));
	EXPECT_EQ(list("a/sub/.snap/" + s1), (Names{".", "..", "f"}));
	struct stat st;
	EXPECT_EQ(stat("a/in/.snap", &st), 0);
	EXPECT_EQ(stat("a/sub/.snap/" + s1 + "/f", &st), 0);
	EXPECT_FALSE(exists(dir_ / "a/.snap/s1/sub/.snap"));
	EXPECT_FALSE(exists(dir_ / "a/sub/.snap"));
}

TEST_F(Emulated, ASnapshotDirectoryShowsItsDirectorysOwnerAndMode)
{
	dir_.mkdir("a");
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0701), 0); // changed outside the layer
	struct stat a, st;
	ASSERT_EQ(::stat((dir_ / "a").c_str(), &a), 0);
	ASSERT_EQ(stat("a/.snap", &st), 0);
	EXPECT_EQ(st.st_mode, a.st_mode);
	auto h = open("a/.snap", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(h);
	ASSERT_EQ(smb_vfs_call_fstat(top(), h->get(), &st), 0);
	EXPECT_EQ(st.st_mode, a.st_mode);
	close(std::move(h));
}

// Going into a snapshot directory is allowed as going into its directory
// is, when the directory's mode is changed through the layer.
TEST_F(Emulated, ASnapshotDirectoryFollowsAChangeOfItsDirectorysMode)
{
	dir_.mkdir("a");
	dir_.write("a/f", "f");
	ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0700), 0);
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	ASSERT_EQ(::chmod((dir_ / "a/.snap/s1").c_str(), 0755), 0);
	ASSERT_EQ(::chmod((dir_ / "a/.snap/s1/f").c_str(), 0644), 0);
	Fname a("a");
	ASSERT_EQ(smb_vfs_call_chmod(top(), a.get(), 0755), 0);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "a/.snap").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	auto h = open("a", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(h);
	ASSERT_EQ(smb_vfs_call_fchmod(top(), h->get(), 0711), 0);
	close(std::move(h));
	ASSERT_EQ(::stat((dir_ / "a/.snap").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0711u);
	// Another user may now pass through it as through a.
	if (geteuid() == 0) {
		auto other = connect(kolvar::Identity{54321, 54321, {}});
		EXPECT_EQ(read_file("a/.snap/s1/f", other.get()), "f");
		EXPECT_EQ(read_file("a/f", other.get()), "f");
	}
}

// Judging a change looks through directories the user may not search: a
// directory of one's own whose mode is to be mended is still changed.
TEST_F(Emulated, AChangeIsJudgedWhereTheUserMayNotSearch)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	constexpr uid_t kOwner = 54322;
	dir_.mkdir("own/inner");
	dir_.write("own/inner/f", "f");
	for (const char *p : {"own", "own/inner", "own/inner/f"})
		ASSERT_EQ(::chown((dir_ / p).c_str(), kOwner, kOwner), 0);
	ASSERT_EQ(::chmod((dir_ / "own/inner").c_str(), 0), 0);
	auto owner = connect(kolvar::Identity{kOwner, kOwner, {}});
	Fname inner("own/inner");
	EXPECT_EQ(smb_vfs_call_chmod(top(owner.get()), inner.get(), 0700), 0) << strerror(errno);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "own/inner").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	ASSERT_EQ(::chmod((dir_ / "own").c_str(), 0300), 0); // no listing, search only
	Fname f("own/inner/f");
	EXPECT_EQ(smb_vfs_call_chmod(top(owner.get()), f.get(), 0600), 0) << strerror(errno);
}

TEST_F(Emulated, UnfinishedSnapshotsAreNeverListedNorTakenByName)
{
	dir_.mkdir("a/sub");
	ASSERT_EQ(mkdir("a/.snap/s1"), 0);
	dir_.mkdir("a/.snap/.kolvar-work-1"); // as the machinery leaves one while copying
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
	const std::string ino = std::to_string(st.st_ino);
	dir_.mkdir("a/.snap/.kolvar-work-1/sub");
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", "s1"}));
	EXPECT_EQ(list("a/sub/.snap"), (Names{".", "..", "_s1_" + ino}));
	// Nor through a link to the snapshot directory; elsewhere such a name is any name.
	ASSERT_EQ(symlink(".snap", (dir_ / "a/sl").c_str()), 0);
	EXPECT_EQ(list("a/sl"), (Names{".", "..", "s1"}));
	dir_.write("a/.kolvar-7-1.tmp", "t");
	EXPECT_EQ(list("a"), (Names{".", "..", ".kolvar-7-1.tmp", "sl", "sub"}));
	errno = 0;
	EXPECT_EQ(mkdir("a/.snap/.kolvar-mine"), -1);
	EXPECT_EQ(errno, EINVAL);
	// Other names beginning with a dot are snapshots like any.
	EXPECT_EQ(mkdir("a/.snap/.hidden"), 0) << strerror(errno);
	EXPECT_EQ(list("a/.snap"), (Names{".", "..", ".hidden", "s1"}));
}

// A record with a stamp names a previous version: no change reaches the live
// tree through it, with no module above the layer, emulation or not.
class Stamped : public PosixShare, public testing::WithParamInterface<bool> {
protected:
	std::string share_options() const override
	{
		return GetParam() ? "posix:emulate snapshots = yes\n" : "";
	}

public:
	static constexpr NTTIME kStamp = 133'000'000'000'000'000ULL;
	vfs_handle_struct *handle() { return top(); }
	files_struct *cwd() { return conn_->conn()->cwd_fsp; }
};

struct StampedCase {
	const char *what;
	// The call with the stamp on the record named; 0 or -1 with errno.
	std::function<int(Stamped &, smb_filename *stamped, smb_filename *plain)> run;
};

TEST_P(Stamped, ChangesAreRefusedAtTheBottom)
{
	dir_.write("f", "live");
	dir_.mkdir("d");
	const std::vector<StampedCase> cases = {
		{"mkdirat", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_mkdirat(s.handle(), s.cwd(), f, 0755); }},
		{"unlinkat", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_unlinkat(s.handle(), s.cwd(), f, 0); }},
		{"rmdir", [](Stamped &s, smb_filename *, smb_filename *) {
			 Fname d("d");
			 d->twrp = Stamped::kStamp;
			 return smb_vfs_call_unlinkat(s.handle(), s.cwd(), d.get(), AT_REMOVEDIR); }},
		{"renameat source", [](Stamped &s, smb_filename *f, smb_filename *p) {
			 return smb_vfs_call_renameat(s.handle(), s.cwd(), f, s.cwd(), p); }},
		{"renameat destination", [](Stamped &s, smb_filename *f, smb_filename *p) {
			 return smb_vfs_call_renameat(s.handle(), s.cwd(), p, s.cwd(), f); }},
		{"linkat", [](Stamped &s, smb_filename *f, smb_filename *p) {
			 return smb_vfs_call_linkat(s.handle(), s.cwd(), f, s.cwd(), p, 0); }},
		{"symlinkat", [](Stamped &s, smb_filename *f, smb_filename *) {
			 Fname body("elsewhere");
			 return smb_vfs_call_symlinkat(s.handle(), body.get(), s.cwd(), f); }},
		{"mknodat", [](Stamped &s, smb_filename *, smb_filename *p) {
			 p->twrp = Stamped::kStamp;
			 return smb_vfs_call_mknodat(s.handle(), s.cwd(), p, S_IFIFO | 0600, 0); }},
		{"openat for writing", [](Stamped &s, smb_filename *f, smb_filename *) {
			 int fd = smb_vfs_call_openat(s.handle(), s.cwd(), f, nullptr, O_WRONLY | O_TRUNC, 0);
			 return fd >= 0 ? ::close(fd) : -1; }},
		{"openat to create", [](Stamped &s, smb_filename *, smb_filename *p) {
			 p->twrp = Stamped::kStamp;
			 int fd = smb_vfs_call_openat(s.handle(), s.cwd(), p, nullptr, O_RDWR | O_CREAT, 0644);
			 return fd >= 0 ? ::close(fd) : -1; }},
		{"openat to append", [](Stamped &s, smb_filename *f, smb_filename *) {
			 int fd = smb_vfs_call_openat(s.handle(), s.cwd(), f, nullptr, O_RDONLY | O_APPEND, 0);
			 return fd >= 0 ? ::close(fd) : -1; }},
		{"chmod", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_chmod(s.handle(), f, 0600); }},
		{"lchown", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_lchown(s.handle(), f, getuid(), getgid()); }},
		{"ntimes", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_ntimes(s.handle(), f, nullptr); }},
		{"chflags", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_chflags(s.handle(), f, 0); }},
		{"setxattr", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_setxattr(s.handle(), f, "user.x", "1", 1, 0); }},
		{"removexattr", [](Stamped &s, smb_filename *f, smb_filename *) {
			 return smb_vfs_call_removexattr(s.handle(), f, "user.tag"); }},
		{"sys_acl_delete_def_file", [](Stamped &s, smb_filename *, smb_filename *) {
			 Fname d("d");
			 d->twrp = Stamped::kStamp;
			 return smb_vfs_call_sys_acl_delete_def_file(s.handle(), d.get()); }},
		{"set_dos_attributes", [](Stamped &s, smb_filename *f, smb_filename *) {
			 NTSTATUS st = smb_vfs_call_set_dos_attributes(s.handle(), f, 0x20);
			 errno = st == map_nt_error_from_unix(EROFS) ? EROFS : EIO;
			 return NT_STATUS_IS_OK(st) ? 0 : -1; }},
	};
	ASSERT_EQ(::setxattr((dir_ / "f").c_str(), "user.tag", "t", 1, 0), 0);
	struct stat before;
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &before), 0);
	for (const StampedCase &c : cases) {
		Fname stamped("f"), plain("other");
		stamped->twrp = kStamp;
		errno = 0;
		EXPECT_EQ(c.run(*this, stamped.get(), plain.get()), -1) << c.what;
		EXPECT_EQ(errno, EROFS) << c.what << ": " << strerror(errno);
	}
	struct stat after;
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &after), 0);
	EXPECT_EQ(dir_.read("f"), "live");
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
	EXPECT_EQ(after.st_nlink, 1u);
	EXPECT_TRUE(exists(dir_ / "d"));
	EXPECT_FALSE(exists(dir_ / "other"));
	char tag[4];
	EXPECT_EQ(::getxattr((dir_ / "f").c_str(), "user.tag", tag, sizeof(tag)), 1);
	EXPECT_EQ(::getxattr((dir_ / "f").c_str(), "user.x", tag, sizeof(tag)), -1);

	// Reads with a stamp are what a module above forwards: they are served.
	Fname read("f");
	read->twrp = kStamp;
	EXPECT_EQ(smb_vfs_call_stat(top(), read.get()), 0);
	int fd = smb_vfs_call_openat(top(), cwd(), read.get(), nullptr, O_RDONLY, 0);
	EXPECT_GE(fd, 0) << strerror(errno);
	if (fd >= 0)
		::close(fd);
}

TEST_P(Stamped, ChangesThroughAStampedHandleAreRefused)
{
	dir_.write("f", "live");
	auto f = open("f", O_RDWR);
	ASSERT_TRUE(f);
	f->name->twrp = kStamp;
	struct Case {
		const char *what;
		std::function<long()> call;
	};
	const std::vector<Case> cases = {
		{"pwrite", [&] { return smb_vfs_call_pwrite(top(), f->get(), "X", 1, 0); }},
		{"ftruncate", [&] { return smb_vfs_call_ftruncate(top(), f->get(), 0); }},
		{"fchmod", [&] { return smb_vfs_call_fchmod(top(), f->get(), 0600); }},
		{"fchown", [&] { return smb_vfs_call_fchown(top(), f->get(), getuid(), getgid()); }},
		{"fntimes", [&] { return smb_vfs_call_fntimes(top(), f->get(), nullptr); }},
		{"fsetxattr", [&] { return smb_vfs_call_fsetxattr(top(), f->get(), "user.x", "1", 1, 0); }},
		{"fremovexattr", [&] { return smb_vfs_call_fremovexattr(top(), f->get(), "user.x"); }},
	};
	for (const Case &c : cases) {
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, EROFS) << c.what;
	}
	f->name->twrp = 0;
	EXPECT_EQ(smb_vfs_call_pwrite(top(), f->get(), "L", 1, 0), 1);
	close(std::move(f));
	EXPECT_EQ(dir_.read("f"), "Live");
}

INSTANTIATE_TEST_SUITE_P(Share, Stamped, testing::Bool(),
			 [](const auto &info) { return info.param ? "Emulated" : "Plain"; });

// Opens never wait for the other end of a FIFO; the descriptor of a regular
// file keeps the blocking mode it was asked for, a FIFO's does not wait.
using Fifos = Emulated;

// Runs an open that must not wait; should it wait for 10 seconds, the FIFO's
// other end is opened to release it and the test fails.
std::unique_ptr<OpenFile> open_without_waiting(const std::function<std::unique_ptr<OpenFile>()> &open,
					       const std::string &fifo, int other_end)
{
	auto opening = std::async(std::launch::async, open);
	if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
		ADD_FAILURE() << "the open of a FIFO waited";
		int other = -1;
		while (opening.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
			if (other < 0)
				other = ::open(fifo.c_str(), other_end | O_NONBLOCK);
		::close(other);
	}
	return opening.get();
}

TEST_F(Fifos, OpeningAFifoDoesNotBlock)
{
	const std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	dir_.write("plain", "p");
	auto f = open_without_waiting([&] { return open("fifo", O_RDONLY); }, fifo, O_WRONLY);
	ASSERT_TRUE(f) << strerror(errno);
	EXPECT_TRUE(fcntl(f->fsp.fd, F_GETFL) & O_NONBLOCK);
	char c;
	EXPECT_EQ(smb_vfs_call_pread(top(), f->get(), &c, 1, 0), -1); // a FIFO has no offsets
	close(std::move(f));
	// For writing with no reader: refused at once rather than waiting.
	int err = 0;
	auto w = open_without_waiting([&] {
		auto r = open("fifo", O_WRONLY);
		err = errno; // the open's thread's own
		return r;
	}, fifo, O_RDONLY);
	EXPECT_FALSE(w);
	EXPECT_EQ(err, ENXIO);
	close(std::move(w));

	auto p = open("plain", O_RDONLY);
	ASSERT_TRUE(p);
	EXPECT_FALSE(fcntl(p->fsp.fd, F_GETFL) & O_NONBLOCK);
	close(std::move(p));
	auto d = open(".", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(d);
	EXPECT_FALSE(fcntl(d->fsp.fd, F_GETFL) & O_NONBLOCK);
	close(std::move(d));
	auto asked = open("plain", O_RDONLY | O_NONBLOCK);
	ASSERT_TRUE(asked);
	EXPECT_TRUE(fcntl(asked->fsp.fd, F_GETFL) & O_NONBLOCK);
	close(std::move(asked));
}

} // namespace
} // namespace posix_test
