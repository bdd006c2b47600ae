// The frame of every operation: the connection's state, the user's
// file-system identity for the length of the call, and no exception out.
#pragma once

#include <kolvar/ntstatus.h>

#include "posix_private.hpp"

namespace kolvar::posix {

// Sets errno from a negated errno value and returns fail.
template <typename R> R fail_with(int neg_errno, R fail)
{
	errno = -neg_errno;
	return fail;
}

// Runs body(state) as the connection's user; errno tells a failure's cause.
template <typename R, typename Body>
R guarded(const vfs_handle_struct *handle, R fail, Body &&body) noexcept
{
	try {
		ConnState *st = state_of(handle);
		if (st == nullptr)
			return fail_with(-EBADF, fail);
		UserScope as_user(handle->conn);
		if (!as_user.ok())
			return fail_with(-EPERM, fail);
		return body(*st);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
	} catch (...) {
		errno = EIO;
	}
	return fail;
}

// A path resolved and, unless wide links are allowed, kept inside the share
// (see posix_containment.cpp); keep holds what t may point at. 0 or a negated errno.
inline int target_of(ConnState &st, const files_struct *dirfsp, const smb_filename *fname,
		     Last last, Target &t, UniqueFd &keep)
{
	if (fname == nullptr)
		return -EINVAL;
	if (int rc = resolve(st, dirfsp, fname->base_name, t))
		return rc;
	return contain(st, t, last, keep);
}

// Same for a path: body(state, target) with the path resolved first, its
// last component treated as last says.
template <typename R, typename Body>
R with_target(const vfs_handle_struct *handle, const files_struct *dirfsp,
	      const smb_filename *fname, Last last, R fail, Body &&body) noexcept
{
	return guarded(handle, fail, [&](ConnState &st) -> R {
		Target t;
		UniqueFd keep;
		if (int rc = target_of(st, dirfsp, fname, last, t, keep))
			return fail_with(rc, fail);
		return body(st, t);
	});
}

// Operations answering with a status: errno is turned into one.
template <typename Body>
NTSTATUS status_of(const vfs_handle_struct *handle, const files_struct *dirfsp,
		   const smb_filename *fname, Last last, Body &&body) noexcept
{
	int saved = errno;
	errno = 0;
	int rc = fname != nullptr
			 ? with_target(handle, dirfsp, fname, last, -1, std::forward<Body>(body))
			 : guarded(handle, -1, [&](ConnState &st) { return body(st, Target{}); });
	NTSTATUS status = rc == 0 ? NT_STATUS_OK
				  : map_nt_error_from_unix(errno != 0 ? errno : EIO);
	errno = saved;
	return status;
}

// The descriptor of an open file record, or -1 with EBADF.
inline int fd_of(const files_struct *fsp)
{
	if (fsp == nullptr || fsp->fd < 0)
		return fail_with(-EBADF, -1);
	return fsp->fd;
}

// A descriptor call, retried by path through /proc for descriptors opened
// for their path only, on which the direct call fails with EBADF.
template <typename Direct, typename ByPath>
auto fd_call(int fd, Direct &&direct, ByPath &&by_path)
{
	auto rc = direct(fd);
	if (rc < 0 && errno == EBADF && fd >= 0)
		rc = by_path(proc_path(fd, ""));
	return rc;
}

// Whether the descriptor lies below a snapshot directory (and so may not change).
inline bool read_only_fd(const ConnState &st, int fd)
{
	return st.snap_fds.find(fd) != st.snap_fds.end();
}

// Runs a change through the descriptor of fsp, unless it lies below a snapshot directory.
template <typename R, typename Body>
R change_fd(const vfs_handle_struct *handle, const files_struct *fsp, R fail, Body &&body)
{
	return guarded(handle, fail, [&](ConnState &st) -> R {
		int fd = fd_of(fsp);
		if (fd < 0)
			return fail;
		if (read_only_fd(st, fd))
			return fail_with(-EROFS, fail);
		return body(fd);
	});
}

// A call on two paths (rename, link): body(state, src, dst); the
// destination is a name acted on itself.
template <typename Body>
int with_two_targets(const vfs_handle_struct *handle, const files_struct *srcfsp,
		     const smb_filename *src_fname, Last src_last, const files_struct *dstfsp,
		     const smb_filename *dst_fname, Body &&body) noexcept
{
	return with_target(handle, srcfsp, src_fname, src_last, -1,
			   [&](ConnState &st, const Target &src) {
		Target dst;
		UniqueFd keep;
		if (int rc = target_of(st, dstfsp, dst_fname, Last::nofollow, dst, keep))
			return fail_with(rc, -1);
		return body(st, src, dst);
	});
}

// A change of a target below a snapshot directory fails with EROFS.
inline bool refuse_change(const Target &t)
{
	if (t.live())
		return false;
	errno = EROFS;
	return true;
}

} // namespace kolvar::posix
