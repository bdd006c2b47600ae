// The cephfs layer by itself, on the sandbox cluster: what it answers
// beyond the plain reads the previous-version tests already go through.
#include <fcntl.h>
#include <sys/statvfs.h>

#include <cstring>
#include <functional>

#include "ceph_admin.hpp"
#include "road_fixture.hpp"

namespace cephtest {
namespace {

using CephfsLayer = RoadTest;

TEST_P(CephfsLayer, FindsANameWhateverItsCase)
{
	admin().write(real("MiXed.Txt"), "x");
	vfs_handle_struct *top = conn().top();
	char *found = nullptr;
	ASSERT_EQ(smb_vfs_call_get_real_filename(top, fname(rel()), "mixed.TXT", mem(), &found), 0)
		<< strerror(errno);
	EXPECT_STREQ(found, "MiXed.Txt");

	errno = 0;
	EXPECT_EQ(smb_vfs_call_get_real_filename(top, fname(rel()), "absent", mem(), &found), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_P(CephfsLayer, RealpathIsAbsoluteAndTidy)
{
	admin().mkdirs(real("a"));
	admin().mkdirs(real("b/c"));
	smb_filename *got = smb_vfs_call_realpath(conn().top(), mem(), fname(rel("a/../b/./c/")));
	ASSERT_NE(got, nullptr) << strerror(errno);
	EXPECT_EQ(std::string(got->base_name), real("b/c"));

	errno = 0;
	EXPECT_EQ(smb_vfs_call_realpath(conn().top(), mem(), fname(rel("nothing/here"))), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

TEST_P(CephfsLayer, SnapshotEntriesCarryTheirBirthTime)
{
	timespec bt = snap("", "s1");
	char buf[64];
	ssize_t n = smb_vfs_call_getxattr(conn().top(), fname(rel(".snap/s1")), "ceph.snap.btime",
					  buf, sizeof buf);
	ASSERT_GT(n, 0) << strerror(errno);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), admin().xattr(real(".snap/s1"), "ceph.snap.btime"));
	EXPECT_EQ(std::stoll(std::string(buf, static_cast<size_t>(n))), bt.tv_sec);

	errno = 0;
	EXPECT_EQ(smb_vfs_call_getxattr(conn().top(), fname(rel(".snap/s1")), "ceph.snap.btime", buf, 4), -1);
	EXPECT_EQ(errno, ERANGE);
}

TEST_P(CephfsLayer, WritesThroughAnOpenFile)
{
	vfs_handle_struct *top = conn().top();
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(mem(), sizeof(files_struct)));
	fsp->conn = conn().conn();
	fsp->fsp_name = fname(rel("new"));
	fsp->fd = smb_vfs_call_openat(top, conn().conn()->cwd_fsp, fsp->fsp_name, fsp,
				      O_RDWR | O_CREAT | O_EXCL, 0640);
	ASSERT_GE(fsp->fd, 0) << strerror(errno);
	EXPECT_EQ(smb_vfs_call_pwrite(top, fsp, "hello world", 11, 0), 11);
	EXPECT_EQ(smb_vfs_call_ftruncate(top, fsp, 5), 0);
	struct stat st {};
	EXPECT_EQ(smb_vfs_call_fstat(top, fsp, &st), 0);
	EXPECT_EQ(st.st_size, 5);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(smb_vfs_call_fsync(top, fsp), 0);
	EXPECT_EQ(smb_vfs_call_close(top, fsp), 0);
	EXPECT_EQ(admin().read(real("new")), "hello");

	errno = 0;
	EXPECT_EQ(smb_vfs_call_pread(top, fsp, nullptr, 0, 0), -1) << "the descriptor is closed";
	EXPECT_EQ(errno, EBADF);
}

TEST_P(CephfsLayer, ChangesItsOwnCurrentDirectory)
{
	admin().mkdirs(real("here"));
	admin().write(real("here/f"), "f");
	// A connection of its own, so the shared one keeps its directory.
	kolvar::Connection &c = conn_as(0, 0);
	ASSERT_EQ(smb_vfs_call_chdir(c.top(), fname(rel("here"))), 0) << strerror(errno);
	smb_filename *wd = smb_vfs_call_getwd(c.top(), mem());
	ASSERT_NE(wd, nullptr);
	EXPECT_EQ(std::string(wd->base_name), real("here"));
	smb_filename *f = fname("f");
	EXPECT_EQ(smb_vfs_call_stat(c.top(), f), 0) << "relative to the new directory";
}

TEST_P(CephfsLayer, ReportsFreeSpace)
{
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	uint64_t got = smb_vfs_call_disk_free(conn().top(), fname(rel()), &bsize, &dfree, &dsize);
	ASSERT_NE(got, static_cast<uint64_t>(-1)) << strerror(errno);
	EXPECT_EQ(got, dfree);
	// Without a manager daemon the sandbox reports no capacity; compare
	// with what the cluster itself says.
	struct statvfs sv {};
	ASSERT_EQ(ceph_statfs(dynamic_cast<CephAdmin &>(admin()).get(), real().c_str(), &sv), 0);
	EXPECT_EQ(bsize, sv.f_frsize);
	EXPECT_EQ(dsize, sv.f_blocks);
	EXPECT_EQ(dfree, sv.f_bavail);
	EXPECT_GT(bsize, 0u);
}

// The status of a snapshot directory, which the layer takes from its
// directory's, is what the file system reports for it, and follows a change
// of the directory made by another client (the admin) at once. One field
// lags: a snapshot taken by another client moves the directory's ctime
// without revoking this client's capabilities, so the connection sees the
// old ctime on the live directory and on its snapshot directory alike
// (libcephfs's own answer for the live directory); it still sees the new
// snapshot in the listing, which is read from the MDS.
TEST_P(CephfsLayer, SnapshotDirectoryStatusIsTheFileSystems)
{
	admin().mkdirs(real("sd"));
	snap("sd", "s1");
	const struct {
		const char *step;
		std::function<void()> change;
		bool ctime_current;
	} steps[] = {
		{"as made", [] {}, true},
		{"mode changed", [&] { admin().chmod(real("sd"), 0710); }, true},
		{"snapshot taken", [&] { snap("sd", "s2"); }, false},
		{"entry added", [&] { admin().mkdirs(real("sd/sub")); }, true},
	};
	for (const auto &step : steps) {
		SCOPED_TRACE(step.step);
		step.change();
		for (bool follow : {true, false}) {
			smb_filename *f = fname(rel("sd/.snap"));
			int rc = follow ? smb_vfs_call_stat(conn().top(), f) : smb_vfs_call_lstat(conn().top(), f);
			ASSERT_EQ(rc, 0) << strerror(errno);
			const struct stat want = admin().stat(real("sd/.snap"));
			const struct stat &got = f->st;
			EXPECT_EQ(got.st_ino, want.st_ino);
			EXPECT_EQ(got.st_mode, want.st_mode);
			EXPECT_EQ(got.st_uid, want.st_uid);
			EXPECT_EQ(got.st_gid, want.st_gid);
			EXPECT_EQ(got.st_size, want.st_size);
			EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
			EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
			smb_filename *live = fname(rel("sd"));
			ASSERT_EQ(smb_vfs_call_stat(conn().top(), live), 0) << strerror(errno);
			const timespec ctime = step.ctime_current ? want.st_ctim : live->st.st_ctim;
			EXPECT_EQ(got.st_ctim.tv_sec, ctime.tv_sec);
			EXPECT_EQ(got.st_ctim.tv_nsec, ctime.tv_nsec);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Alone, CephfsLayer, testing::Values(Road::cephfs_alone), road_name);

} // namespace
} // namespace cephtest
