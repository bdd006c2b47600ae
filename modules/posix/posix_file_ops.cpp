// Open files, and status and metadata of paths and descriptors. A
// descriptor opened below a snapshot directory is remembered so that no
// change can be made through it either.
#include <sys/file.h>

#include "posix_guard.hpp"
#include "posix_ops.hpp"

namespace kolvar::posix {
namespace {

const struct timespec *times_of(const smb_file_time *ft, struct timespec (&ts)[2])
{
	if (ft == nullptr)
		return nullptr; // now
	ts[0] = ft->atime;
	ts[1] = ft->mtime;
	return ts;
}

} // namespace

int posix_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		 const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode)
{
	return with_target(handle, dirfsp, smb_fname, last_of_open(flags), -1, [&](ConnState &st, const Target &t) {
		bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND));
		if (writes && refuse_change(t))
			return -1;
		UniqueFd fd(openat(t.dirfd, t.c_str(), flags | O_CLOEXEC, mode));
		if (!fd)
			return -1;
		st.snap_fds.erase(fd.get());
		if (!t.live())
			st.snap_fds[fd.get()] = fd_info_of(t);
		return fd.release();
	});
}

int posix_close(vfs_handle_struct *handle, files_struct *fsp)
{
	int fd = fd_of(fsp);
	if (fd < 0)
		return -1;
	if (ConnState *st = state_of(handle))
		st->snap_fds.erase(fd);
	fsp->fd = -1;
	return ::close(fd);
}

ssize_t posix_pread(vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
		    off_t offset)
{
	int fd = fd_of(fsp);
	return fd < 0 ? -1 : ::pread(fd, data, n, offset);
}

ssize_t posix_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data,
		     size_t n, off_t offset)
{
	return change_fd(handle, fsp, static_cast<ssize_t>(-1),
			 [&](int fd) { return ::pwrite(fd, data, n, offset); });
}

int posix_fsync(vfs_handle_struct *handle, files_struct *fsp)
{
	int fd = fd_of(fsp);
	return fd < 0 ? -1 : ::fsync(fd);
}

int posix_stat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		return fstatat(t.dirfd, t.c_str(), &smb_fname->st, 0);
	});
}

int posix_lstat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		return fstatat(t.dirfd, t.c_str(), &smb_fname->st, AT_SYMLINK_NOFOLLOW);
	});
}

int posix_fstat(vfs_handle_struct *handle, files_struct *fsp, struct stat *sbuf)
{
	int fd = fd_of(fsp);
	return fd < 0 ? -1 : ::fstat(fd, sbuf);
}

int posix_chmod(vfs_handle_struct *handle, const smb_filename *smb_fname, mode_t mode)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		return refuse_change(t) ? -1 : fchmodat(t.dirfd, t.c_str(), mode, 0);
	});
}

int posix_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	return change_fd(handle, fsp, -1, [&](int fd) {
		return fd_call(fd, [&](int f) { return ::fchmod(f, mode); },
			       [&](const std::string &p) { return ::chmod(p.c_str(), mode); });
	});
}

int posix_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
	return change_fd(handle, fsp, -1, [&](int fd) {
		return fd_call(fd, [&](int f) { return ::fchown(f, uid, gid); },
			       [&](const std::string &p) { return ::chown(p.c_str(), uid, gid); });
	});
}

int posix_lchown(vfs_handle_struct *handle, const smb_filename *smb_fname, uid_t uid,
		 gid_t gid)
{
	return with_target(handle, nullptr, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		return refuse_change(t) ? -1
					: fchownat(t.dirfd, t.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
	});
}

int posix_ntimes(vfs_handle_struct *handle, const smb_filename *smb_fname, smb_file_time *ft)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		struct timespec ts[2];
		return refuse_change(t) ? -1 : utimensat(t.dirfd, t.c_str(), times_of(ft, ts), 0);
	});
}

int posix_fntimes(vfs_handle_struct *handle, files_struct *fsp, smb_file_time *ft)
{
	return change_fd(handle, fsp, -1, [&](int fd) {
		struct timespec ts[2];
		const struct timespec *times = times_of(ft, ts);
		return fd_call(fd, [&](int f) { return ::futimens(f, times); },
			       [&](const std::string &p) {
				       return ::utimensat(AT_FDCWD, p.c_str(), times, 0);
			       });
	});
}

int posix_ftruncate(vfs_handle_struct *handle, files_struct *fsp, off_t offset)
{
	return change_fd(handle, fsp, -1, [&](int fd) { return ::ftruncate(fd, offset); });
}

int posix_chflags(vfs_handle_struct *handle, const smb_filename *smb_fname, unsigned int flags)
{
	// The system keeps no such per-file flags.
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		return refuse_change(t) ? -1 : fail_with(-ENOSYS, -1);
	});
}

} // namespace kolvar::posix
