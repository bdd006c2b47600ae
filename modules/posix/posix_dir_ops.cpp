// Directory streams and the operations that add, remove or link names.
// Below a snapshot directory every change fails with EROFS; mkdir and rmdir
// of a direct entry of a snapshot directory take and remove a snapshot.
#include "posix_dir_reader.hpp"
#include "posix_guard.hpp"
#include "posix_ops.hpp"

#include <kolvar/services.h>

namespace kolvar::posix {
namespace {

// Removes DIR/<snapdir> when it holds no snapshot, so DIR itself can go:
// DIR is opened without following a link, as the user, and only then is its
// snapshot directory removed relative to that descriptor.
void drop_empty_snapdir(const ConnState &st, const Target &t)
{
	int saved = errno;
	UniqueFd dir(openat(t.dirfd, t.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (dir)
		remove_empty_snapdir(st, dir.get());
	errno = saved;
}

// mkdir or rmdir of DIR/<snapdir>/NAME: takes or removes snapshot NAME of
// the live directory DIR, held without following a link, where the
// connection may change snapshots. 0 or a negated errno.
template <typename Fn>
int on_snapshot_entry(const vfs_handle_struct *handle, const ConnState &st, const Target &t, Fn &&fn)
{
	if (!smb_conn_snapshot_changes_allowed(handle->conn))
		return -EROFS; // previous versions are read-only to the share's clients
	UniqueFd dir;
	if (int rc = open_in_share(st, AT_FDCWD, t.dir, false, dir))
		return rc;
	Where w;
	if (int rc = where_of_dir(st, dir.get(), w))
		return rc;
	if (w != Where::live)
		return -EROFS; // a snapshot's own directories take no snapshots
	return fn(dir.get());
}

// Without emulation the file system's own snapshot directory takes and
// removes snapshots by mkdir and rmdir in it: only where the connection may.
int native_snapshot_check(const vfs_handle_struct *handle, const ConnState &st, const Target &t)
{
	if (st.emulate || t.dirfd == AT_FDCWD || !is_native_snapdir(st, t.dirfd))
		return 0;
	return smb_conn_snapshot_changes_allowed(handle->conn) ? 0 : -EROFS;
}

// Whether a path record names DIR/<snapdir>/NAME of the share's own DIR.
// Resolved here rather than by with_change: the snapshot directory need not be on disk.
int snapshot_entry_of(ConnState &st, const files_struct *dirfsp, const smb_filename *fname,
		      Target &t, bool &entry)
{
	entry = false;
	if (fname == nullptr)
		return -EINVAL;
	if (stamped(fname))
		return -EROFS;
	if (int rc = resolve(st, dirfsp, fname->base_name, t))
		return rc;
	entry = t.entry && !t.ancestor;
	return 0;
}

// linkat(AT_EMPTY_PATH): the open file of srcfsp given a name. Only an
// unnamed file (opened with O_TMPFILE) is linked in by its descriptor; a
// named one is linked by its name, judged as that name. The link goes
// through /proc, which unlike linkat(fd, "", ...) needs no privilege.
int link_open_file(vfs_handle_struct *handle, files_struct *srcfsp, const smb_filename *old_fname,
		   files_struct *dstfsp, const smb_filename *new_fname)
{
	return guarded(handle, -1, [&](ConnState &st) {
		int fd = fd_of(srcfsp);
		if (fd < 0)
			return -1;
		if (old_fname != nullptr && old_fname->base_name != nullptr &&
		    old_fname->base_name[0] != '\0')
			return fail_with(-EINVAL, -1);
		if (stamped(srcfsp->fsp_name) || stamped(old_fname) || read_only_fd(st, fd))
			return fail_with(-EROFS, -1);
		struct stat sb;
		if (fstat(fd, &sb) != 0)
			return -1;
		if (!S_ISREG(sb.st_mode) || sb.st_nlink != 0)
			return fail_with(-EINVAL, -1);
		Target dst;
		if (int rc = change_target_of(st, dstfsp, new_fname, Last::nofollow, dst))
			return fail_with(rc, -1);
		return linkat(AT_FDCWD, proc_path(fd, "").c_str(), dst.dirfd, dst.c_str(),
			      AT_SYMLINK_FOLLOW);
	});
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
	if (ConnState *st = state_of(handle)) {
		st->snap_fds.erase(stream->origin.get());
		forget_listing(*st, stream->origin.get());
		forget_live(*st, stream->origin.get());
	}
	// A snapshot directory not on disk has no stream of its own.
	int rc = stream->dir ? stream->dir->close() : 0;
	int err = errno;
	stream->origin.reset();
	errno = err;
	return rc;
}

int posix_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode)
{
	return guarded(handle, -1, [&](ConnState &st) {
		Target t;
		bool entry;
		if (int rc = snapshot_entry_of(st, dirfsp, smb_fname, t, entry))
			return fail_with(rc, -1);
		if (entry) {
			int rc = on_snapshot_entry(handle, st, t, [&](int dir) {
				return take_snapshot(st, dir, t.name);
			});
			return rc == 0 ? 0 : fail_with(rc, -1);
		}
		if (int rc = hold_change(st, t, Last::nofollow))
			return fail_with(rc, -1);
		if (int rc = native_snapshot_check(handle, st, t))
			return fail_with(rc, -1);
		return mkdirat(t.dirfd, t.c_str(), mode);
	});
}

int posix_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, int flags)
{
	return guarded(handle, -1, [&](ConnState &st) {
		Target t;
		bool entry;
		if (int rc = snapshot_entry_of(st, dirfsp, smb_fname, t, entry))
			return fail_with(rc, -1);
		if (entry && (flags & AT_REMOVEDIR)) {
			int rc = on_snapshot_entry(handle, st, t, [&](int dir) {
				return remove_snapshot(st, dir, t.name);
			});
			return rc == 0 ? 0 : fail_with(rc, -1);
		}
		if (int rc = hold_change(st, t, Last::nofollow))
			return fail_with(rc, -1);
		if (flags & AT_REMOVEDIR)
			if (int rc = native_snapshot_check(handle, st, t))
				return fail_with(rc, -1);
		if (st.emulate && (flags & AT_REMOVEDIR))
			drop_empty_snapdir(st, t);
		return unlinkat(t.dirfd, t.c_str(), flags);
	});
}

int posix_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
		   const smb_filename *smb_fname_src, files_struct *dstfsp,
		   const smb_filename *smb_fname_dst)
{
	// Out of a snapshot is a move across devices, as the module reports it.
	return with_two_changes(handle, srcfsp, smb_fname_src, Last::nofollow, EXDEV, dstfsp,
				smb_fname_dst, [&](ConnState &, const Target &src, const Target &dst) {
		return renameat(src.dirfd, src.c_str(), dst.dirfd, dst.c_str());
	});
}

int posix_symlinkat(vfs_handle_struct *handle, const smb_filename *link_contents,
		    files_struct *dirfsp, const smb_filename *new_smb_fname)
{
	if (link_contents == nullptr || link_contents->base_name == nullptr)
		return fail_with(-EINVAL, -1);
	return with_change(handle, dirfsp, new_smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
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
	if (flags & AT_EMPTY_PATH)
		return link_open_file(handle, srcfsp, old_smb_fname, dstfsp, new_smb_fname);
	// A link to an object of a snapshot would let a later change reach it.
	return with_two_changes(handle, srcfsp, old_smb_fname,
				(flags & AT_SYMLINK_FOLLOW) ? Last::follow : Last::nofollow, EROFS,
				dstfsp, new_smb_fname,
				[&](ConnState &, const Target &src, const Target &dst) {
		return linkat(src.dirfd, src.c_str(), dst.dirfd, dst.c_str(), flags);
	});
}

int posix_mknodat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	return with_change(handle, dirfsp, smb_fname, Last::nofollow, -1, [&](ConnState &, const Target &t) {
		return mknodat(t.dirfd, t.c_str(), mode, dev);
	});
}

} // namespace kolvar::posix
