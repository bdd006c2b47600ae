// The posix layer's operations through a connection on a temporary directory.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <kolvar/services.h>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

using Ops = PosixShare;

TEST_F(Ops, StatFollowsSymlinksAndLstatDoesNot)
{
	dir_.write("file", "12345");
	ASSERT_EQ(symlink("file", (dir_ / "link").c_str()), 0);
	struct stat st;
	ASSERT_EQ(stat("link", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	// Five is the size of the target's text; the link's own size would be 4, the length of "file".
	EXPECT_EQ(st.st_size, 5);
	ASSERT_EQ(lstat("link", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Ops, OpenWriteReadTruncateAndFstat)
{
	auto f = open("data", O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_TRUE(f) << strerror(errno);
	ASSERT_EQ(smb_vfs_call_pwrite(top(), f->get(), "hello world", 11, 0), 11);
	char buf[16] = {};
	// 16 bytes are asked for at offset 6 of an 11-byte file, so 5 come back. pread adds no
	// terminator; the zeroed buffer makes the string comparison valid.
	ASSERT_EQ(smb_vfs_call_pread(top(), f->get(), buf, sizeof(buf), 6), 5);
	EXPECT_STREQ(buf, "world");
	ASSERT_EQ(smb_vfs_call_ftruncate(top(), f->get(), 5), 0);
	ASSERT_EQ(smb_vfs_call_fsync(top(), f->get()), 0);
	struct stat st;
	ASSERT_EQ(smb_vfs_call_fstat(top(), f->get(), &st), 0);
	EXPECT_EQ(st.st_size, 5);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	ASSERT_EQ(smb_vfs_call_fchmod(top(), f->get(), 0604), 0);
	ASSERT_EQ(smb_vfs_call_fstat(top(), f->get(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0604u);
	close(std::move(f));
	EXPECT_EQ(dir_.read("data"), "hello");
}

// Each failure reaches the caller with the system's errno.
TEST_F(Ops, ErrnoPassesUpUnchanged)
{
	dir_.write("file", "x");
	dir_.mkdir("full/inner");
	dir_.mkdir("empty");
	struct Case {
		const char *what;
		std::function<int()> call;
		int err;
	};
	// Calls that return a handle or an optional value are mapped to 0 or -1, so the loop can treat
	// the rows alike. The rows rely on the names made above.
	const std::vector<Case> cases = {
		{"stat of a missing name", [&] { return stat("missing", nullptr); }, ENOENT},
		{"stat below a file", [&] { return stat("file/x", nullptr); }, ENOTDIR},
		{"exclusive create of an existing file",
		 [&] { return open("file", O_WRONLY | O_CREAT | O_EXCL) ? 0 : -1; }, EEXIST},
		{"mkdir of an existing name", [&] { return mkdir("empty"); }, EEXIST},
		{"rmdir of a non-empty directory", [&] { return rmdir("full"); }, ENOTEMPTY},
		{"unlink of a directory",
		 [&] {
			 Fname f("empty");
			 return smb_vfs_call_unlinkat(top(), conn_->conn()->cwd_fsp, f.get(), 0);
		 },
		 EISDIR},
		{"readlink of a regular file",
		 [&] {
			 Fname f("file");
			 char buf[8];
			 return smb_vfs_call_readlinkat(top(), conn_->conn()->cwd_fsp, f.get(), buf,
							sizeof(buf));
		 },
		 EINVAL},
		{"chdir to a file", [&] { return chdir("file"); }, ENOTDIR},
		{"getxattr of a missing attribute",
		 [&] { return getxattr("file", "user.none") ? 0 : -1; }, ENODATA},
	};
	for (const auto &c : cases) {
		// Cleared for each row, so that a call that fails without setting errno cannot pass on the
		// value left by the row before.
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
	}
}

// The steps build on one another: b is the file moved from a, hard and sym are both made to lead
// to it, and rmdir at the end needs all three gone.
TEST_F(Ops, NamesAreMadeMovedLinkedAndRemoved)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(write_file("d/a", "content"), 0);
	connection_struct *conn = conn_->conn();

	Fname src("d/a"), dst("d/b");
	ASSERT_EQ(smb_vfs_call_renameat(top(), conn->cwd_fsp, src.get(), conn->cwd_fsp, dst.get()), 0);
	EXPECT_NE(stat("d/a", nullptr), 0);
	EXPECT_EQ(read_file("d/b"), "content");

	Fname hard("d/hard");
	ASSERT_EQ(smb_vfs_call_linkat(top(), conn->cwd_fsp, dst.get(), conn->cwd_fsp, hard.get(), 0), 0);
	struct stat st;
	ASSERT_EQ(stat("d/hard", &st), 0);
	// A count of 2 shows that hard names the same file as b and is not a copy.
	EXPECT_EQ(st.st_nlink, 2u);

	// The body "b" is resolved from the directory that holds the link, so d/sym leads to d/b and
	// not to a b in the share root.
	Fname target("b"), link("d/sym");
	ASSERT_EQ(smb_vfs_call_symlinkat(top(), target.get(), conn->cwd_fsp, link.get()), 0);
	char buf[16] = {};
	ASSERT_EQ(smb_vfs_call_readlinkat(top(), conn->cwd_fsp, link.get(), buf, sizeof(buf)), 1);
	EXPECT_STREQ(buf, "b");
	EXPECT_EQ(read_file("d/sym"), "content");

	// b goes first and leaves sym dangling; removing sym still works because unlinkat takes away
	// the link without following it.
	for (Fname *f : {&dst, &hard, &link})
		ASSERT_EQ(smb_vfs_call_unlinkat(top(), conn->cwd_fsp, f->get(), 0), 0);
	EXPECT_EQ(rmdir("d"), 0);
	EXPECT_NE(access((dir_ / "d").c_str(), F_OK), 0);
}

// A directory record other than the current directory is the base of *at calls.
TEST_F(Ops, AtCallsStartFromTheirDirectoryRecord)
{
	dir_.mkdir("base");
	dir_.write("base/inside", "in");
	auto base = open("base", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(base);
	Fname name("inside");
	char buf[1];
	errno = 0;
	// From the share root "inside" would not be found and errno would be ENOENT, so EINVAL proves
	// that the lookup began in base.
	EXPECT_EQ(smb_vfs_call_readlinkat(top(), base->get(), name.get(), buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EINVAL); // found, and not a link
	Fname made("made");
	EXPECT_EQ(smb_vfs_call_mkdirat(top(), base->get(), made.get(), 0755), 0);
	EXPECT_EQ(access((dir_ / "base/made").c_str(), F_OK), 0);
	close(std::move(base));
}

TEST_F(Ops, ChmodChownAndNtimes)
{
	dir_.write("f", "x");
	Fname f("f");
	ASSERT_EQ(smb_vfs_call_chmod(top(), f.get(), 0640), 0);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(smb_vfs_call_lchown(top(), f.get(), getuid(), getgid()), 0);

	// UTIME_OMIT in tv_nsec leaves a time as it is. Without it the zeroed fields would mean the
	// start of 1970, and atime would be set to that.
	smb_file_time ft{};
	ft.atime.tv_nsec = UTIME_OMIT;
	ft.mtime = {1'000'000'000, 123456789};
	ft.ctime.tv_nsec = UTIME_OMIT;
	ft.create_time.tv_nsec = UTIME_OMIT;
	const timespec atime_before = st.st_atim;
	ASSERT_EQ(smb_vfs_call_ntimes(top(), f.get(), &ft), 0);
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
	EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
	EXPECT_EQ(st.st_atim.tv_sec, atime_before.tv_sec);

	auto file = open("f", O_RDONLY);
	ASSERT_TRUE(file);
	ft.mtime = {1'100'000'000, 0};
	ASSERT_EQ(smb_vfs_call_fntimes(top(), file->get(), &ft), 0);
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
	EXPECT_EQ(st.st_mtim.tv_sec, 1'100'000'000);
	close(std::move(file));
}

TEST_F(Ops, ExtendedAttributes)
{
	dir_.write("f", "x");
	Fname f("f");
	ASSERT_EQ(smb_vfs_call_setxattr(top(), f.get(), "user.k", "value", 5, 0), 0);
	EXPECT_EQ(getxattr("f", "user.k"), "value");

	char list[256];
	ssize_t n = smb_vfs_call_listxattr(top(), f.get(), list, sizeof(list));
	ASSERT_GT(n, 0);
	// The list is a run of names, each ended by a zero byte, so the string is built with the
	// length n; stopping at the first zero would show the first name alone.
	EXPECT_NE(std::string(list, static_cast<size_t>(n)).find("user.k"), std::string::npos);

	auto file = open("f", O_RDONLY);
	ASSERT_TRUE(file);
	char buf[16];
	ASSERT_EQ(smb_vfs_call_fgetxattr(top(), file->get(), "user.k", buf, sizeof(buf)), 5);
	ASSERT_EQ(smb_vfs_call_fsetxattr(top(), file->get(), "user.f", "1", 1, XATTR_CREATE), 0);
	errno = 0;
	EXPECT_EQ(smb_vfs_call_fsetxattr(top(), file->get(), "user.f", "2", 1, XATTR_CREATE), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_GT(smb_vfs_call_flistxattr(top(), file->get(), list, sizeof(list)), 0);
	ASSERT_EQ(smb_vfs_call_fremovexattr(top(), file->get(), "user.f"), 0);
	close(std::move(file));

	ASSERT_EQ(smb_vfs_call_removexattr(top(), f.get(), "user.k"), 0);
	EXPECT_FALSE(getxattr("f", "user.k"));
	EXPECT_EQ(errno, ENODATA);
}

TEST_F(Ops, AsynchronousAttributeReadHandsTheValueOver)
{
	dir_.write("f", "x");
	ASSERT_EQ(::setxattr((dir_ / "f").c_str(), "user.big", std::string(1000, 'v').data(), 1000, 0), 0);
	Fname f("f");
	// The value is 1000 bytes, well above the 16 passed to send, and has to arrive whole.
	vfs_async_req *req = smb_vfs_call_getxattrat_send(top(), mem_, conn_->conn()->cwd_fsp,
							  f.get(), "user.big", 16);
	ASSERT_NE(req, nullptr);
	vfs_aio_state aio{};
	uint8_t *value = nullptr;
	ASSERT_EQ(smb_vfs_call_getxattrat_recv(req, &aio, mem_, &value), 1000);
	EXPECT_EQ(aio.error, 0);
	ASSERT_NE(value, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(value), 1000), std::string(1000, 'v'));
	memctx_free(req);
	EXPECT_EQ(value[999], 'v'); // owned by mem_, not by the request
	memctx_free(value);

	// A missing attribute is not reported by send, which still returns a request; recv gives -1
	// and puts the error both in errno and in aio.error.
	req = smb_vfs_call_getxattrat_send(top(), mem_, conn_->conn()->cwd_fsp, f.get(),
					   "user.none", 0);
	ASSERT_NE(req, nullptr);
	value = nullptr;
	errno = 0;
	EXPECT_EQ(smb_vfs_call_getxattrat_recv(req, &aio, mem_, &value), -1);
	EXPECT_EQ(errno, ENODATA);
	EXPECT_EQ(aio.error, ENODATA);
	memctx_free(req);
}

TEST_F(Ops, DosAttributesAndDefaultAclRemoval)
{
	dir_.write("f", "x");
	dir_.mkdir("d");
	Fname f("f"), d("d");
	ASSERT_EQ(smb_vfs_call_set_dos_attributes(top(), f.get(), 0x21), NT_STATUS_OK);
	char buf[32] = {};
	// Read with the system call to check the stored form: the attribute holds the text 0x21, not a
	// binary number.
	ASSERT_GT(::getxattr((dir_ / "f").c_str(), "user.DOSATTRIB", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "0x21");
	EXPECT_EQ(smb_vfs_call_sys_acl_delete_def_file(top(), d.get()), 0); // none set: success
	Fname missing("missing");
	EXPECT_EQ(smb_vfs_call_set_dos_attributes(top(), missing.get(), 0x20),
		  NT_STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Ops, RealpathAndGetwdGiveSystemPaths)
{
	dir_.mkdir("sub");
	dir_.write("file", "x");
	char real_root[PATH_MAX];
	// The temporary directory's own path may contain links, so the expected paths are built on its
	// resolved form.
	ASSERT_NE(::realpath(dir_.path().c_str(), real_root), nullptr);
	Fname f("sub/../file");
	smb_filename *real = smb_vfs_call_realpath(top(), mem_, f.get());
	ASSERT_NE(real, nullptr);
	EXPECT_EQ(std::string(real->base_name), std::string(real_root) + "/file");
	// The result belongs to the context the caller passed in, so it lives until that context or
	// the result itself is freed.
	EXPECT_EQ(memctx_parent(real), mem_);

	ASSERT_EQ(chdir("sub"), 0);
	smb_filename *wd = smb_vfs_call_getwd(top(), mem_);
	ASSERT_NE(wd, nullptr);
	EXPECT_EQ(std::string(wd->base_name), std::string(real_root) + "/sub");

	Fname missing("nothing/here");
	errno = 0;
	EXPECT_EQ(smb_vfs_call_realpath(top(), mem_, missing.get()), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

// While sub is current, top is not found by its bare name but is by ../top and by its absolute
// path; after chdir("..") the bare name works again.
TEST_F(Ops, RelativePathsFollowTheCurrentDirectoryAbsoluteOnesDoNot)
{
	dir_.mkdir("sub");
	dir_.write("sub/inner", "i");
	dir_.write("top", "t");
	ASSERT_EQ(chdir("sub"), 0);
	EXPECT_EQ(read_file("inner"), "i");
	EXPECT_EQ(stat("top", nullptr), -1);
	EXPECT_EQ(read_file("../top"), "t");
	EXPECT_EQ(read_file(dir_ / "top"), "t");
	ASSERT_EQ(chdir(".."), 0);
	EXPECT_EQ(read_file("top"), "t");
}

TEST_F(Ops, TwoConnectionsKeepTheirOwnCurrentDirectory)
{
	dir_.mkdir("a");
	dir_.mkdir("b");
	dir_.write("a/only_a", "A");
	dir_.write("b/only_b", "B");
	char cwd_before[PATH_MAX];
	// Compared again at the end: each connection keeps its place in the descriptor of its own
	// cwd_fsp, and chdir on a connection must not move the working directory of the process, which
	// both share.
	ASSERT_NE(getcwd(cwd_before, sizeof(cwd_before)), nullptr);

	auto other = connect(kolvar::Identity::current());
	ASSERT_EQ(chdir("a"), 0);
	ASSERT_EQ(chdir("b", other.get()), 0);
	EXPECT_EQ(read_file("only_a"), "A");
	EXPECT_EQ(read_file("only_b", other.get()), "B");
	EXPECT_EQ(stat("only_b", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(stat("only_a", nullptr, other.get()), -1);
	EXPECT_NE(conn_->conn()->cwd_fsp->fd, other->conn()->cwd_fsp->fd);

	char cwd_after[PATH_MAX];
	ASSERT_NE(getcwd(cwd_after, sizeof(cwd_after)), nullptr);
	EXPECT_STREQ(cwd_before, cwd_after);
}

TEST_F(Ops, ConnectionsAndListingsReleaseTheirDescriptors)
{
	dir_.write("x", "1");
	const size_t before = open_fd_count();
	{
		auto other = connect(kolvar::Identity::current());
		Fname sub(".");
		// The connection changes directory before it is closed, so a descriptor taken for that has
		// to be released too.
		ASSERT_EQ(smb_vfs_call_chdir(other->top(), sub.get()), 0);
	}
	EXPECT_EQ(open_fd_count(), before);
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(list("."));
	EXPECT_EQ(open_fd_count(), before);
}

TEST_F(Ops, ListingTheCurrentDirectoryRecordKeepsItOpen)
{
	dir_.write("f", "1");
	files_struct *cwd = conn_->conn()->cwd_fsp;
	// The stream is made from the record the connection goes on using. If closedir closed that
	// record's descriptor, later relative names would have no directory to start from; the read
	// and the fcntl below check that it is still open.
	void *dirp = smb_vfs_call_fdopendir(top(), cwd, nullptr, 0);
	ASSERT_NE(dirp, nullptr);
	size_t entries = 0;
	while (smb_vfs_call_readdir(top(), cwd, dirp) != nullptr)
		entries++;
	EXPECT_EQ(entries, 3u);
	ASSERT_EQ(smb_vfs_call_closedir(top(), dirp), 0);
	EXPECT_EQ(read_file("f"), "1");
	// fcntl gives -1 for a closed descriptor, so this shows both that it is open and that exec
	// would not pass it on.
	EXPECT_EQ(fcntl(cwd->fd, F_GETFD), FD_CLOEXEC);
}

// A stream reads the descriptor it is made from, or a fresh one where that
// one is open for its path only; either way every entry once, and closedir
// releases every descriptor.
TEST_F(Ops, AStreamListsADirectoryHoweverItWasOpened)
{
	dir_.mkdir("d");
	dir_.write("d/a", "1");
	dir_.write("d/b", "2");
	const size_t before = open_fd_count();
	for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY, O_PATH}) {
		SCOPED_TRACE(flags);
		auto d = open("d", flags);
		ASSERT_TRUE(d) << strerror(errno);
		void *dirp = smb_vfs_call_fdopendir(top(), d->get(), nullptr, 0);
		ASSERT_NE(dirp, nullptr) << strerror(errno);
		d->fsp.fd = -1; // the stream owns it now
		Names names;
		while (struct dirent *de = smb_vfs_call_readdir(top(), d->get(), dirp))
			names.emplace_back(de->d_name);
		// readdir gives entries in no fixed order. Sorting makes the comparison hold, and an entry
		// given twice would still show.
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (Names{".", "..", "a", "b"}));
		ASSERT_EQ(smb_vfs_call_closedir(top(), dirp), 0);
		// d is still in scope here, so the count shows that closedir itself released what was
		// opened, including the descriptor d had.
		EXPECT_EQ(open_fd_count(), before);
	}
}

TEST_F(Ops, ListingShowsEveryEntry)
{
	dir_.write("f", "1");
	dir_.mkdir("d");
	EXPECT_EQ(list("."), (Names{".", "..", "d", "f"}));
	EXPECT_EQ(list("d"), (Names{".", ".."}));
	EXPECT_FALSE(list("f"));
	EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Ops, GetRealFilenameIgnoresCaseButPrefersAnExactMatch)
{
	dir_.mkdir("d");
	dir_.write("d/MixedCase.TXT", "1");
	dir_.write("d/abc", "1");
	dir_.write("d/ABC", "1");
	Fname d("d");
	struct Case {
		const char *asked;
		const char *found;
	};
	// abc and ABC differ only in case, so a search that merely ignores case could return either;
	// each has to find itself. MixedCase.TXT has no such twin and is found from any spelling. The
	// file system has to tell case apart for both files to exist.
	for (const Case &c : {Case{"mixedcase.txt", "MixedCase.TXT"}, Case{"MIXEDCASE.txt", "MixedCase.TXT"},
			      Case{"abc", "abc"}, Case{"ABC", "ABC"}}) {
		char *found = nullptr;
		ASSERT_EQ(smb_vfs_call_get_real_filename(top(), d.get(), c.asked, mem_, &found), 0) << c.asked;
		EXPECT_STREQ(found, c.found) << c.asked;
		EXPECT_EQ(memctx_parent(found), mem_);
	}
	char *found = nullptr;
	errno = 0;
	EXPECT_EQ(smb_vfs_call_get_real_filename(top(), d.get(), "absent", mem_, &found), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Ops, DiskFreeReportsTheFileSystemsFigures)
{
	struct statvfs vfs;
	ASSERT_EQ(::statvfs(dir_.path().c_str(), &vfs), 0);
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	Fname root(".");
	uint64_t free_blocks = smb_vfs_call_disk_free(top(), root.get(), &bsize, &dfree, &dsize);
	ASSERT_NE(free_blocks, static_cast<uint64_t>(-1));
	EXPECT_EQ(free_blocks, dfree);
	// f_frsize is the unit f_blocks is counted in, so the size is in blocks, not bytes: with 4096
	// and 1000 the call gives bsize 4096 and dsize 1000.
	EXPECT_EQ(bsize, vfs.f_frsize);
	EXPECT_EQ(dsize, vfs.f_blocks);
	// Free space may change between the two calls, so it is bounded by the total and not compared
	// with vfs.
	EXPECT_LE(dfree, dsize);

	Fname missing("missing");
	EXPECT_EQ(smb_vfs_call_disk_free(top(), missing.get(), &bsize, &dfree, &dsize),
		  static_cast<uint64_t>(-1));
}

TEST_F(Ops, QuotaOfAFileSystemWideTypeIsNotImplemented)
{
	Fname root(".");
	SMB_DISK_QUOTA qt{};
	unid_t id{};
	errno = 0;
	EXPECT_EQ(smb_vfs_call_get_quota(top(), root.get(), SMB_USER_FS_QUOTA_TYPE, id, &qt), -1);
	EXPECT_EQ(errno, ENOSYS);
}

TEST_F(Ops, SecurityDescriptorsComeFromOwnerGroupAndMode)
{
	dir_.write("f", "x");
	ASSERT_EQ(::chmod((dir_ / "f").c_str(), 0640), 0);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
	Fname f("f");
	security_descriptor *sd = nullptr;
	ASSERT_EQ(smb_vfs_call_get_nt_acl_at(top(), conn_->conn()->cwd_fsp, f.get(),
					     SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL, mem_, &sd),
		  NT_STATUS_OK);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->owner_uid, st.st_uid);
	EXPECT_EQ(sd->group_gid, st.st_gid);
	// The expected descriptor is made from the same stat data, so the test follows
	// make_sd_from_stat and does not fix the entries itself. The mode has to be set before that
	// stat.
	security_descriptor *expected = make_sd_from_stat(mem_, &st);
	ASSERT_NE(expected, nullptr);
	// The loop indexes both arrays by sd's count, so a difference in count has to stop the test
	// first.
	ASSERT_EQ(sd->num_aces, expected->num_aces);
	for (uint32_t i = 0; i < sd->num_aces; i++) {
		EXPECT_EQ(sd->aces[i].trustee, expected->aces[i].trustee);
		EXPECT_EQ(sd->aces[i].access_mask, expected->aces[i].access_mask);
	}

	auto file = open("f", O_RDONLY);
	ASSERT_TRUE(file);
	security_descriptor *fsd = nullptr;
	ASSERT_EQ(smb_vfs_call_fget_nt_acl(top(), file->get(), SECINFO_DACL, mem_, &fsd), NT_STATUS_OK);
	EXPECT_EQ(fsd->owner_uid, st.st_uid);
	close(std::move(file));

	Fname missing("missing");
	EXPECT_EQ(smb_vfs_call_get_nt_acl_at(top(), conn_->conn()->cwd_fsp, missing.get(),
					     SECINFO_DACL, mem_, &sd),
		  NT_STATUS_OBJECT_NAME_NOT_FOUND);
}

// Every allocation a call makes may fail: the call then fails with ENOMEM
// (NT_STATUS_NO_MEMORY) and leaves nothing allocated behind.
TEST_F(Ops, AllocationFailuresReportNoMemoryAndLeakNothing)
{
	if (getenv("KOLVAR_TEST_POSIX_TIMEOUT") != nullptr)
		GTEST_SKIP() << "the allocator's fault injection is per thread, and requests run on the worker";
	dir_.write("File", "x");
	ASSERT_EQ(::setxattr((dir_ / "File").c_str(), "user.k", "v", 1, 0), 0);
	files_struct *cwd = conn_->conn()->cwd_fsp;
	struct Case {
		const char *what;
		std::function<bool(MEM_CTX *)> call; // true on success, errno set otherwise
	};
	// These calls report an NTSTATUS, so it is translated for the loop: NT_STATUS_NO_MEMORY
	// becomes ENOMEM and anything else EIO, which keeps another failure from passing as lack of
	// memory. After a success errno is not looked at.
	auto status_ok = [](NTSTATUS status) {
		errno = status == NT_STATUS_NO_MEMORY ? ENOMEM : EIO;
		return status == NT_STATUS_OK;
	};
	const std::vector<Case> cases = {
		{"realpath", [&](MEM_CTX *ctx) {
			 Fname f("File");
			 return smb_vfs_call_realpath(top(), ctx, f.get()) != nullptr; }},
		{"getwd", [&](MEM_CTX *ctx) { return smb_vfs_call_getwd(top(), ctx) != nullptr; }},
		{"get_real_filename", [&](MEM_CTX *ctx) {
			 Fname d(".");
			 char *found = nullptr;
			 return smb_vfs_call_get_real_filename(top(), d.get(), "file", ctx, &found) == 0; }},
		{"get_nt_acl_at", [&](MEM_CTX *ctx) {
			 Fname f("File");
			 security_descriptor *sd = nullptr;
			 return status_ok(smb_vfs_call_get_nt_acl_at(top(), cwd, f.get(), SECINFO_DACL, ctx, &sd)); }},
		{"getxattrat", [&](MEM_CTX *ctx) {
			 Fname f("File");
			 vfs_async_req *req = smb_vfs_call_getxattrat_send(top(), ctx, cwd, f.get(), "user.k", 0);
			 if (req == nullptr)
				 return false;
			 uint8_t *value = nullptr;
			 vfs_aio_state aio{};
			 return smb_vfs_call_getxattrat_recv(req, &aio, ctx, &value) == 1; }},
	};
	for (const auto &c : cases) {
		// Fails the first allocation, then the second and so on, until a run makes fewer than n
		// and the fault does not fire. A call with two allocations fails for n = 1 and 2, then
		// succeeds at n = 3 and ends the loop. The bound of 50 stops a call whose allocations do
		// not run out.
		for (unsigned long n = 1;; n++) {
			ASSERT_LT(n, 50u) << c.what;
			// Taken before ctx exists, so once ctx is freed with all that is under it the count
			// must be back here; a difference is memory allocated outside ctx.
			const size_t live = memctx_live_count();
			MEM_CTX *ctx = memctx_new(nullptr);
			// Armed after memctx_new, or ctx itself would be the first allocation to fail.
			memctx_fail_nth(n);
			errno = 0;
			bool ok = c.call(ctx);
			int err = errno;
			bool fired = memctx_fault_fired();
			memctx_fail_nth(0);
			memctx_free(ctx);
			EXPECT_EQ(memctx_live_count(), live) << c.what << " failing allocation " << n;
			if (!fired) {
				EXPECT_TRUE(ok) << c.what;
				// If the fault did not fire at n = 1, the call made no allocation that could be
				// failed, and the row would have tested nothing.
				EXPECT_GT(n, 1u) << c.what << " allocates nothing";
				break;
			}
			EXPECT_FALSE(ok) << c.what << " failing allocation " << n;
			EXPECT_EQ(err, ENOMEM) << c.what << " failing allocation " << n;
		}
	}
}

} // namespace
} // namespace posix_test
