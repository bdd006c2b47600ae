// Directory streams and the operations that add, remove or link names.
// Below a snapshot directory every change fails with EROFS; mkdir and rmdir
// of a direct entry of a snapshot directory take and remove a snapshot.
#include "posix_guard.hpp"
#include "posix_ops.hpp"

namespace kolvar::posix {
namespace {

// Removes DIR/<snapdir> when it holds no snapshot, so DIR itself can go.
void drop_empty_snapdir(const ConnState &st, const Target &t)
{
	int saved = errno;
	UniqueFd dir(openat(t.dirfd, t.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (dir)
		remove_empty_snapdir(st, dir.get());
	errno = saved;
}

// take_snapshot or remove_snapshot on the directory whose snapshot entry t is.
template <typename Op> int on_snapshot_entry(const ConnState &st, const Target &t, Op op)
{
	UniqueFd dir;
	int rc = open_dir_in_share(st, t.dir, dir);
	if (rc == 0)
		rc = op(st, dir.get(), t.name);
	return rc == 0 ? 0 : fail_with(rc, -1);
}

} // namespace

void *posix_fdopendir(vfs_handle_struct *handle, files_struct *fsp, const char *mask,
		      uint32_t attributes)
{
	return guarded(handle, static_cast<void *>(nullptr), [&](ConnState &st) -> void * {
		if (fsp == nullptr || fsp->fd < 0)
			return fail_with(-EBADF, static_cast<void *>(nullptr));
		auto found = st.snap_fds.find(fsp->fd);
		auto stream = open_stream(st, fsp->fd, found != st.snap_fds.end() ? &found->second : nullptr);
		if (!stream)
			return nullptr;
		// The connection's current directory stays with the connection.
		if (fsp->fd != st.cwd.get())
			stream->origin.reset(fsp->fd);
		return stream.release();
	});
}

struct dirent *posix_readdir(vfs_handle_struct *handle, files_struct *dirfsp, void *dirp)
{
	// An open stream needs no permission to be read further.
	if (dirp == nullptr)
		return fail_with(-EBADF, static_cast<struct dirent *>(nullptr));
	return next_entry(*static_cast<Stream *>(dirp));
}

int posix_closedir(vfs_handle_struct *handle, void *dirp)
{
	if (dirp == nullptr)
		return fail_with(-EBADF, -1);
	std::unique_ptr<Stream> stream(static_cast<Stream *>(dirp));
	if (ConnState *st = state_of(handle))
		st->snap_fds.erase(stream->origin.get());
	int rc = ::closedir(stream->dir.release());
	int err = errno;
	stream->origin.reset();
	errno = err;
	return rc;
}

int posix_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode)
{
	return with_target(handle, dirfsp, smb_fname, Last::nofollow, -1, [&](ConnState &st, const Target &t) {
		if (t.entry && !t.ancestor) {
			return on_snapshot_entry(st, t, take_snapshot);
		}
		if (refuse_change(t))
			return -1;
		return mkdirat(t.dirfd, t.c_str(), mode);
	});
}

int posix_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, int flags)
{
	return with_target(handle, dirfsp, smb_fname, Last::nofollow, -1, [&](ConnState &st, const Target &t) {
		if (t.entry && !t.ancestor && (flags & AT_REMOVEDIR)) {
			return on_snapshot_entry(st, t, remove_snapshot);
		}
		if (refuse_change(t))
			return -1;
		if (st.emulate && (flags & AT_REMOVEDIR))
			drop_empty_snapdir(st, t);
		return unlinkat(t.dirfd, t.c_str(), flags);
	});
}

int posix_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
		   const smb_filename *smb_fname_src, files_struct *dstfsp,
		   const smb_filename *smb_fname_dst)
{
	return with_two_targets(handle, srcfsp, smb_fname_src, Last::nofollow, dstfsp, smb_fname_dst,
				[&](ConnState &, const Target &src, const Target &dst) {
		if (refuse_change(src) || refuse_change(dst))
			return -1;
		return renameat(src.dirfd, src.c_str(), dst.dirfd, dst.c_str());
	});
}

int posix_symlinkat(vfs_handle_struct *handle, const smb_filename *link_contents,
		    files_struct *dirfsp, const smb_filename *new_smb_fname)
{
	return with_target(handle, dirfsp, new_smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		if (link_contents == nullptr || link_contents->base_name == nullptr)
			return fail_with(-EINVAL, -1);
		if (refuse_change(t))
			return -1;
		return symlinkat(link_contents->base_name, t.dirfd, t.c_str());
	});
}

int posix_readlinkat(vfs_handle_struct *handle, const files_struct *dirfsp,
		     const smb_filename *smb_fname, char *buf, size_t bufsiz)
{
	return with_target(handle, dirfsp, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		return static_cast<int>(readlinkat(t.dirfd, t.c_str(), buf, bufsiz));
	});
}

int posix_linkat(vfs_handle_struct *handle, files_struct *srcfsp,
		 const smb_filename *old_smb_fname, files_struct *dstfsp,
		 const smb_filename *new_smb_fname, int flags)
{
	return with_two_targets(handle, srcfsp, old_smb_fname,
				(flags & AT_SYMLINK_FOLLOW) ? Last::follow : Last::nofollow, dstfsp,
				new_smb_fname,
				[&](ConnState &, const Target &src, const Target &dst) {
		if (refuse_change(src) || refuse_change(dst))
			return -1;
		return linkat(src.dirfd, src.c_str(), dst.dirfd, dst.c_str(), flags);
	});
}

int posix_mknodat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	return with_target(handle, dirfsp, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		if (refuse_change(t))
			return -1;
		return mknodat(t.dirfd, t.c_str(), mode, dev);
	});
}

} // namespace kolvar::posix
