// Connection set-up and tear-down, the current directory, and figures of the
// file system (free space, quotas, real paths and names).
//
// Each connection keeps its current directory as a descriptor of its own,
// so several connections live in one process and none changes the
// process's working directory.
#include <sys/quota.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <cstring>

#include <kolvar/param.h>
#include <kolvar/services.h>

#include "posix_guard.hpp"
#include "posix_ops.hpp"

namespace kolvar::posix {
namespace {

// A directory for use as a base of paths; needs search permission, as chdir does.
int open_dir_path(int base, const char *path)
{
	// O_PATH opens the directory without read permission, so a directory the user may search but
	// not list still works as a base.
	UniqueFd fd(openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!fd)
		return -1;
	// O_PATH checks no permission on the directory itself, so search permission is tested here,
	// with the effective ids instead of the real ones.
	if (faccessat(fd.get(), ".", X_OK, AT_EACCESS) != 0)
		return -1;
	return fd.release();
}

// Frees the connection's state and, with it, the descriptor of the current directory. It serves
// both as the handle's free_data hook and as the last step of posix_disconnect; clearing the
// pointer makes a second call harmless.
void free_state(void **data)
{
	delete static_cast<ConnState *>(*data);
	*data = nullptr;
}

// The name has to be one plain path component, since it is joined to directory paths and compared
// with single names: ".snap" passes, "a/b" and ".." do not.
bool valid_snapdir_name(const std::string &name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

smb_filename *new_fname(MEM_CTX *ctx, const std::string &path)
{
	smb_filename *out = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
	if (out == nullptr)
		errno = ENOMEM;
	return out;
}

} // namespace

// Builds the whole state before touching the handle, so a failed connect leaves no half-made
// ConnState behind. bounded_connect relies on handle->data being set whenever this returns 0.
int posix_connect(vfs_handle_struct *handle, const char *service, const char *user)
{
	try {
		connection_struct *conn = handle != nullptr ? handle->conn : nullptr;
		if (conn == nullptr || conn->connectpath == nullptr)
			return fail_with(-EINVAL, -1);
		auto st = std::make_unique<ConnState>();
		int snum = conn->params != nullptr ? conn->params->service : -1;
		st->emulate = lp_parm_bool(snum, "posix", "emulate snapshots", 0) != 0;
		st->snapdir = lp_parm_const_string(snum, "ceph", "snapdir", ".snap");
		// The name is checked only with emulation on; otherwise it is kept as configured.
		if (st->emulate && !valid_snapdir_name(st->snapdir))
			return fail_with(-EINVAL, -1);

		// Stays in force to the end of the try block, so the share's root is opened and checked
		// for search permission under it.
		UserScope as_user(conn);
		if (!as_user.ok())
			return fail_with(-EPERM, -1);
		st->cwd.reset(open_dir_path(AT_FDCWD, conn->connectpath));
		if (!st->cwd)
			return -1;
		// Taken from the opened descriptor, so it names the directory really held and not the text
		// of connectpath.
		st->root = fd_path(st->cwd.get());
		if (st->root.empty())
			return -1;
		if (int rc = setup_containment(*st, snum))
			return fail_with(rc, -1);
		note_cwd(*st);

		// cwd_fsp only borrows the number; st->cwd owns the descriptor and closes it.
		if (conn->cwd_fsp != nullptr)
			conn->cwd_fsp->fd = st->cwd.get();
		handle->data = st.release();
		handle->free_data = free_state;
		return 0;
	} catch (const abi::__forced_unwind &) {
		// Thread cancellation in glibc unwinds with this exception, and swallowing it in the
		// catch-all below would abort the process.
		throw;
	} catch (const std::bad_alloc &) {
		return fail_with(-ENOMEM, -1);
	} catch (...) {
		return fail_with(-EIO, -1);
	}
}

void posix_disconnect(vfs_handle_struct *handle)
{
	ConnState *st = state_of(handle);
	if (st == nullptr)
		return;
	connection_struct *conn = handle->conn;
	// Cleared before the state closes the descriptor, and only if it is still ours, so that no
	// stale number is left to be reused by another open.
	if (conn != nullptr && conn->cwd_fsp != nullptr && conn->cwd_fsp->fd == st->cwd.get())
		conn->cwd_fsp->fd = -1;
	free_state(&handle->data);
}

int posix_chdir(vfs_handle_struct *handle, const smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &st, const Target &t) {
		// Opened before any state changes, so a failed chdir leaves the old directory in place.
		UniqueFd fd(open_dir_path(t.dirfd, t.c_str()));
		if (!fd)
			return -1;
		// snap_fds is keyed by descriptor number, and the kernel reuses numbers. The old
		// directory's entry goes before the move closes it, and any leftover under the new number
		// goes before the new target is recorded.
		st.snap_fds.erase(st.cwd.get());
		st.snap_fds.erase(fd.get());
		if (!t.live())
			st.snap_fds[fd.get()] = fd_info_of(t);
		st.cwd = std::move(fd);
		forget_listing(st, -1);
		forget_live(st, -1);
		note_cwd(st);
		connection_struct *conn = handle->conn;
		if (conn != nullptr && conn->cwd_fsp != nullptr)
			conn->cwd_fsp->fd = st.cwd.get();
		return 0;
	});
}

smb_filename *posix_getwd(vfs_handle_struct *handle, MEM_CTX *ctx)
{
	return guarded(handle, static_cast<smb_filename *>(nullptr), [&](ConnState &st) {
		// Asked of the descriptor on every call; no remembered path is returned.
		std::string path = fd_path(st.cwd.get());
		return path.empty() ? nullptr : new_fname(ctx, path);
	});
}

smb_filename *posix_realpath(vfs_handle_struct *handle, MEM_CTX *ctx,
			     const smb_filename *smb_fname)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, static_cast<smb_filename *>(nullptr),
			   [&](ConnState &st, const Target &t) -> smb_filename * {
		if (t.where == Where::snapdir) // DIR's real path is known, and the name is its own
			return new_fname(ctx, join_path(t.dir, st.snapdir));
		// realpath allocates the result with malloc when given no buffer, hence free as the
		// deleter.
		std::unique_ptr<char, decltype(&free)> real(
			::realpath(proc_path(t.dirfd, t.path).c_str(), nullptr), &free);
		if (!real)
			return nullptr;
		return new_fname(ctx, real.get());
	});
}

uint64_t posix_disk_free(vfs_handle_struct *handle, const smb_filename *smb_fname,
			 uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
	const uint64_t fail = static_cast<uint64_t>(-1);
	return with_target(handle, nullptr, smb_fname, Last::follow, fail, [&](ConnState &, const Target &t) {
		struct statvfs vfs;
		if (statvfs(proc_path(t.dirfd, t.path).c_str(), &vfs) != 0)
			return fail;
		// Block counts are in fragments, so f_bsize is only a fallback for a zero f_frsize. With a
		// unit of 4096 and f_bavail 1000, the caller gets 1000, meaning 4096000 bytes.
		uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
		if (bsize != nullptr)
			*bsize = unit;
		if (dfree != nullptr)
			*dfree = vfs.f_bavail;
		if (dsize != nullptr)
			*dsize = vfs.f_blocks;
		// The result repeats the free count in units of *bsize, not bytes; failure is the all-ones
		// value.
		return static_cast<uint64_t>(vfs.f_bavail);
	});
}

int posix_get_quota(vfs_handle_struct *handle, const smb_filename *smb_fname,
		    SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *qt)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
#ifdef SYS_quotactl_fd
		int type;
		unsigned int qid;
		if (qtype == SMB_USER_QUOTA_TYPE) {
			type = USRQUOTA;
			qid = id.uid;
		} else if (qtype == SMB_GROUP_QUOTA_TYPE) {
			type = GRPQUOTA;
			qid = id.gid;
		} else {
			return fail_with(-ENOSYS, -1); // file-system-wide defaults are not kept
		}
		if (qt == nullptr)
			return fail_with(-EINVAL, -1);
		// O_PATH is enough to name the file system, and opens neither a device nor a FIFO that may
		// lie at the path.
		UniqueFd fd(openat(t.dirfd, t.c_str(), O_PATH | O_CLOEXEC));
		if (!fd)
			return -1;
		struct if_dqblk dq {};
		if (syscall(SYS_quotactl_fd, fd.get(), QCMD(Q_GETQUOTA, type), qid, &dq) != 0)
			return -1;
		*qt = SMB_DISK_QUOTA{};
		qt->qtype = qtype;
		qt->bsize = QIF_DQBLKSIZE;
		qt->hardlimit = dq.dqb_bhardlimit;
		qt->softlimit = dq.dqb_bsoftlimit;
		// Usage comes in bytes but limits in blocks of QIF_DQBLKSIZE (1024), so usage is rounded
		// up to match: 1025 bytes count as 2 blocks, 0 as 0.
		qt->curblocks = (dq.dqb_curspace + QIF_DQBLKSIZE - 1) / QIF_DQBLKSIZE;
		qt->ihardlimit = dq.dqb_ihardlimit;
		qt->isoftlimit = dq.dqb_isoftlimit;
		qt->curinodes = dq.dqb_curinodes;
		return 0;
#else
		return fail_with(-ENOSYS, -1);
#endif
	});
}

// Finds the name as stored in the directory for one given in any case. An exact match avoids
// reading the directory; otherwise the entries are scanned.
int posix_get_real_filename(vfs_handle_struct *handle, const smb_filename *path,
			    const char *name, MEM_CTX *mem_ctx, char **found_name)
{
	return with_target(handle, nullptr, path, Last::follow, -1, [&](ConnState &st, const Target &t) {
		if (name == nullptr || found_name == nullptr || strchr(name, '/') != nullptr)
			return fail_with(-EINVAL, -1);
		// The exact name first, in the directory held: every directory has
		// a snapshot directory with emulation; one not on disk holds nothing;
		// the snapshot machinery's work is nobody's to find.
		std::string found;
		struct stat sb;
		const bool snapdir_name = st.emulate && st.snapdir == name;
		const bool hidden = t.where == Where::snapdir && is_snapshot_work_name(name);
		if (snapdir_name ? t.where != Where::snapdir
				 : !t.missing && !hidden &&
					   fstatat(AT_FDCWD, join_path(proc_path(t.dirfd, t.path), name).c_str(),
						   &sb, AT_SYMLINK_NOFOLLOW) == 0) {
			found = name;
		} else {
			UniqueFd fd(openat(t.dirfd, t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
			if (!fd)
				return -1;
			// Declared before the stream, which gets its address, so that it outlives the stream.
			FdInfo info = fd_info_of(t);
			auto stream = open_stream(st, fd.get(), t.live() ? nullptr : &info);
			if (!stream)
				return -1;
			while (struct dirent *de = next_entry(*stream)) {
				// The first match in directory order wins when several names differ only in case.
				if (strcasecmp(de->d_name, name) == 0) {
					found = de->d_name;
					break;
				}
			}
			// A null entry ends the loop both at the end of the directory and on a read error; a
			// non-zero errno tells them apart.
			if (found.empty())
				return fail_with(errno != 0 ? -errno : -ENOENT, -1);
		}
		*found_name = memctx_strdup(mem_ctx, found.c_str());
		return *found_name != nullptr ? 0 : fail_with(-ENOMEM, -1);
	});
}

} // namespace kolvar::posix
