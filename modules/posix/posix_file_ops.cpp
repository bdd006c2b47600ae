// Open files, and status and metadata of paths and descriptors. A
// descriptor opened below a snapshot directory is remembered so that no
// change can be made through it either. Opens never block: a FIFO or a
// device is opened without waiting for the other side, and only regular
// files and directories get back the blocking mode they were asked for.
// O_TMPFILE opens an unnamed file in a directory, which is judged as the
// target of a change; posix_linkat(AT_EMPTY_PATH) names it later.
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

// The flags fcntl(F_SETFL) can set, as an open asked for them.
constexpr int kStatusFlags = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;

// Opens that cannot wait for a peer, so need no O_NONBLOCK: for the path
// only, of a directory only (refused for anything else before it is opened),
// or non-blocking as asked.
bool waits_for_nothing(int flags)
{
	return (flags & (O_PATH | O_DIRECTORY | O_NONBLOCK)) != 0;
}

// A descriptor opened with O_NONBLOCK added: for regular files and
// directories the mode asked for is put back; anything else keeps it, so no
// later read or write waits for a peer.
int settle_blocking(int fd, int flags)
{
	if (waits_for_nothing(flags))
		return 0;
	struct stat sb;
	if (fstat(fd, &sb) != 0)
		return -errno;
	if ((S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) &&
	    fcntl(fd, F_SETFL, flags & kStatusFlags) != 0)
		return -errno;
	return 0;
}

// A snapshot directory on disk opened as its directory's permissions allow:
// checked on DIR as the user, then opened as the user, or (when its own
// permissions lag behind DIR's) as the process, the same directory held.
int open_snapdir(const ConnState &st, const Target &t, int flags)
{
	flags |= O_CLOEXEC | (waits_for_nothing(flags) ? 0 : O_NONBLOCK);
	if (!(flags & O_PATH) && snapdir_readable(t) != 0)
		return -1;
	int fd = openat(t.dirfd, t.c_str(), flags);
	if (fd >= 0 || errno != EACCES)
		return fd;
	UniqueFd again;
	{
		ProcessScope as_process;
		again.reset(openat(t.dir_fd(), st.snapdir.c_str(), flags | O_NOFOLLOW | O_DIRECTORY));
	}
	struct stat held, got;
	if (!again || fstat(t.snapdir_fd(), &held) != 0 || fstat(again.get(), &got) != 0)
		return -1;
	if (held.st_dev != got.st_dev || held.st_ino != got.st_ino)
		return fail_with(-EAGAIN, -1); // replaced meanwhile
	return again.release();
}

// A directory's snapshot directory follows its owner and mode, so that going
// into it is judged as going into the directory would be: set on the
// snapshot directory's own descriptor after a change of them. dir: the
// changed object; nothing is done for anything else or when there is none.
// type: the object's type when known already (0: not known).
void keep_snapdir_in_step(const ConnState &st, int dir, mode_t type = 0)
{
	if (!st.emulate || dir < 0 || (type != 0 && !S_ISDIR(type)))
		return;
	int saved = errno;
	struct stat ds;
	if (fstat(dir, &ds) == 0 && S_ISDIR(ds.st_mode)) {
		ProcessScope as_process;
		UniqueFd snap(openat(dir, st.snapdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (snap) {
			(void)fchown(snap.get(), ds.st_uid, ds.st_gid);
			(void)fchmod(snap.get(), ds.st_mode & 07777);
		}
	}
	errno = saved;
}

// The object a held target stands for (opened into tmp when it is a name).
int object_of(const Target &t, UniqueFd &tmp)
{
	if (t.on_object)
		return t.where == Where::snapdir ? t.snapdir_fd() : t.hold.get();
	if (t.path == ".")
		return t.dirfd;
	tmp.reset(openat(t.dirfd, t.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
	return tmp.get();
}

bool opens_for_change(int flags)
{
	return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND));
}

} // namespace

int posix_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		 const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode)
{
	return guarded(handle, -1, [&](ConnState &st) {
		Target t;
		UniqueFd fd;
		// A name that was not there when checked is created without following
		// a link; one that appeared meanwhile is checked again as it now is.
		for (int tries = 0;; tries++) {
			t = Target{};
			int rc = opens_for_change(flags)
					 ? change_target_of(st, dirfsp, smb_fname, last_of_open(flags), t)
					 : target_of(st, dirfsp, smb_fname, last_of_open(flags), t);
			if (rc != 0)
				return fail_with(rc, -1);
			const int extra = O_CLOEXEC | (waits_for_nothing(flags) ? 0 : O_NONBLOCK) |
					  (t.new_name ? O_NOFOLLOW : 0);
			fd.reset(t.where == Where::snapdir && !t.missing
					 ? open_snapdir(st, t, flags)
					 : openat(t.dirfd, t.c_str(), flags | extra, mode));
			if (fd || !t.new_name || errno != ELOOP || tries == 3)
				break;
		}
		if (!fd)
			return -1;
		if (int err = settle_blocking(fd.get(), flags))
			return fail_with(err, -1);
		st.snap_fds.erase(fd.get());
		forget_listing(st, fd.get());
		forget_live(st, fd.get());
		if (!t.live())
			st.snap_fds[fd.get()] = fd_info_of(t);
		else if (st.emulate && opens_for_change(flags))
			// judged live above: its metadata changes need no walk
			note_live(st, fd.get(), (flags & O_TMPFILE) == O_TMPFILE ? S_IFREG : 0);
		if (t.where == Where::snapdir && smb_fname != nullptr)
			note_listing(st, fd.get(), base_fd(st, dirfsp), smb_fname->base_name, t);
		return fd.release();
	});
}

int posix_close(vfs_handle_struct *handle, files_struct *fsp)
{
	int fd = fd_of(fsp);
	if (fd < 0)
		return -1;
	if (ConnState *st = state_of(handle)) {
		st->snap_fds.erase(fd);
		forget_listing(*st, fd);
		forget_live(*st, fd);
	}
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
			 [&](int fd) { return ::pwrite(fd, data, n, offset); }, FdChange::data);
}

int posix_fsync(vfs_handle_struct *handle, files_struct *fsp)
{
	int fd = fd_of(fsp);
	return fd < 0 ? -1 : ::fsync(fd);
}

int posix_stat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		if (t.where == Where::snapdir)
			return snapdir_status(t, smb_fname->st);
		if (t.on_object)
			return fstat(t.hold.get(), &smb_fname->st); // what was checked, not again through /proc
		return fstatat(t.dirfd, t.c_str(), &smb_fname->st, 0);
	});
}

int posix_lstat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		if (t.where == Where::snapdir)
			return snapdir_status(t, smb_fname->st);
		return fstatat(t.dirfd, t.c_str(), &smb_fname->st, AT_SYMLINK_NOFOLLOW);
	});
}

int posix_fstat(vfs_handle_struct *handle, files_struct *fsp, struct stat *sbuf)
{
	int fd = fd_of(fsp);
	if (fd < 0)
		return -1;
	if (sbuf == nullptr)
		return fail_with(-EFAULT, -1);
	return fd_status(state_of(handle), fd, *sbuf);
}

int posix_chmod(vfs_handle_struct *handle, const smb_filename *smb_fname, mode_t mode)
{
	return with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &st, const Target &t) {
		if (fchmodat(t.dirfd, t.c_str(), mode, 0) != 0)
			return -1;
		UniqueFd tmp;
		keep_snapdir_in_step(st, object_of(t, tmp));
		return 0;
	});
}

int posix_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	mode_t type = 0;
	return change_fd(handle, fsp, -1, [&](int fd) {
		int rc = fd_call(fd, [&](int f) { return ::fchmod(f, mode); },
				 [&](const std::string &p) { return ::chmod(p.c_str(), mode); });
		if (rc == 0)
			keep_snapdir_in_step(*state_of(handle), fd, type);
		return rc;
	}, FdChange::metadata, &type);
}

int posix_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
	mode_t type = 0;
	return change_fd(handle, fsp, -1, [&](int fd) {
		int rc = fd_call(fd, [&](int f) { return ::fchown(f, uid, gid); },
				 [&](const std::string &p) { return ::chown(p.c_str(), uid, gid); });
		if (rc == 0)
			keep_snapdir_in_step(*state_of(handle), fd, type);
		return rc;
	}, FdChange::metadata, &type);
}

int posix_lchown(vfs_handle_struct *handle, const smb_filename *smb_fname, uid_t uid,
		 gid_t gid)
{
	return with_change(handle, nullptr, smb_fname, Last::nofollow, -1, [&](ConnState &st, const Target &t) {
		if (fchownat(t.dirfd, t.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
			return -1;
		UniqueFd tmp;
		keep_snapdir_in_step(st, object_of(t, tmp));
		return 0;
	});
}

int posix_ntimes(vfs_handle_struct *handle, const smb_filename *smb_fname, smb_file_time *ft)
{
	return with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		struct timespec ts[2];
		return utimensat(t.dirfd, t.c_str(), times_of(ft, ts), 0);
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
	return change_fd(handle, fsp, -1, [&](int fd) { return ::ftruncate(fd, offset); },
			 FdChange::data);
}

int posix_chflags(vfs_handle_struct *handle, const smb_filename *smb_fname, unsigned int flags)
{
	// The system keeps no such per-file flags.
	return with_change(handle, nullptr, smb_fname, Last::follow, -1,
			   [&](ConnState &, const Target &) { return fail_with(-ENOSYS, -1); });
}

} // namespace kolvar::posix
