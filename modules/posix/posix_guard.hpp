// The frame of every operation: the connection's state, the user's
// file-system identity for the length of the call, and no exception out.
#pragma once

#include <cxxabi.h>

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
// No exception leaves it but the unwinding of a bounded connection's worker
// whose caller gave up (posix_syscalls.cpp), which ends the thread.
template <typename R, typename Body>
R guarded(const vfs_handle_struct *handle, R fail, Body &&body)
{
	try {
		ConnState *st = state_of(handle);
		if (st == nullptr)
			return fail_with(-EBADF, fail);
		UserScope as_user(handle->conn);
		if (!as_user.ok())
			return fail_with(-EPERM, fail);
		return body(*st);
	} catch (const abi::__forced_unwind &) {
		throw;
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
	} catch (...) {
		errno = EIO;
	}
	return fail;
}

// A path resolved and held and, unless wide links are allowed, kept inside
// the share (see posix_containment.cpp). 0 or a negated errno.
inline int target_of(ConnState &st, const files_struct *dirfsp, const smb_filename *fname,
		     Last last, Target &t)
{
	if (fname == nullptr)
		return -EINVAL;
	if (int rc = resolve(st, dirfsp, fname->base_name, t, last == Last::follow))
		return rc;
	int rc = contain(st, t, last);
	if (rc <= 0)
		return rc;
	// DIR left unchecked and not proven by the open: the road with the check.
	if (int again = resolve(st, dirfsp, fname->base_name, t))
		return again;
	return contain(st, t, last);
}

// A record carrying a timewarp stamp names a previous version, which no
// change may reach, whatever layers stand above this one.
inline bool stamped(const smb_filename *fname)
{
	return fname != nullptr && fname->twrp != 0;
}

// Why a change of t may not be made (refusal: the errno for one landing in a
// snapshot), or 0. Judged by the object reached, not the path's text.
inline int change_refusal(const ConnState &st, const Target &t, int refusal = EROFS)
{
	Where w;
	if (int rc = verdict_of(st, t, w))
		return rc;
	if (w == Where::live)
		return 0;
	return w == Where::snapdir ? -EROFS : -refusal;
}

// A resolved target of a change held, refused wherever it would land in a
// snapshot (what the text names first, then by the object). 0 or a negated errno.
inline int hold_change(const ConnState &st, Target &t, Last last, int refusal = EROFS)
{
	if (!t.live())
		return change_refusal(st, t, refusal);
	if (int rc = contain(st, t, last))
		return rc;
	return change_refusal(st, t, refusal);
}

// The target of a change: refused for a stamped record and wherever the
// change would land in a snapshot. 0 or a negated errno.
inline int change_target_of(ConnState &st, const files_struct *dirfsp, const smb_filename *fname,
			    Last last, Target &t, int refusal = EROFS)
{
	if (fname == nullptr)
		return -EINVAL;
	if (stamped(fname))
		return -EROFS;
	if (int rc = resolve(st, dirfsp, fname->base_name, t))
		return rc;
	return hold_change(st, t, last, refusal);
}

// Same for a path: body(state, target) with the path resolved first, its
// last component treated as last says.
template <typename R, typename Body>
R with_target(const vfs_handle_struct *handle, const files_struct *dirfsp,
	      const smb_filename *fname, Last last, R fail, Body &&body)
{
	return guarded(handle, fail, [&](ConnState &st) -> R {
		Target t;
		if (int rc = target_of(st, dirfsp, fname, last, t))
			return fail_with(rc, fail);
		return body(st, t);
	});
}

// A change of a path: as with_target, refused unless it lands in the live tree.
template <typename R, typename Body>
R with_change(const vfs_handle_struct *handle, const files_struct *dirfsp,
	      const smb_filename *fname, Last last, R fail, Body &&body)
{
	return guarded(handle, fail, [&](ConnState &st) -> R {
		Target t;
		if (int rc = change_target_of(st, dirfsp, fname, last, t))
			return fail_with(rc, fail);
		return body(st, t);
	});
}

// Operations answering with a status: errno is turned into one.
inline NTSTATUS status_from(int rc)
{
	return rc == 0 ? NT_STATUS_OK : map_nt_error_from_unix(errno != 0 ? errno : EIO);
}

template <typename Body>
NTSTATUS status_of(const vfs_handle_struct *handle, const files_struct *dirfsp,
		   const smb_filename *fname, Last last, Body &&body)
{
	int saved = errno;
	errno = 0;
	int rc = fname != nullptr
			 ? with_target(handle, dirfsp, fname, last, -1, std::forward<Body>(body))
			 : guarded(handle, -1, [&](ConnState &st) { return body(st, Target{}); });
	NTSTATUS status = status_from(rc);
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

// Whether the descriptor was opened below a snapshot directory (and so may not change).
inline bool read_only_fd(const ConnState &st, int fd)
{
	return st.snap_fds.find(fd) != st.snap_fds.end();
}

// How much a change through a descriptor is judged.
enum class FdChange {
	data,     // writes and truncation: the open for writing was judged already
	metadata, // owner, mode, times, attributes: possible on any descriptor
};

// Runs a change through the descriptor of fsp, unless the record is stamped
// or the descriptor lies below a snapshot directory. type, unless null, gets
// the object's type when the judgement read it (else 0).
template <typename R, typename Body>
R change_fd(const vfs_handle_struct *handle, const files_struct *fsp, R fail, Body &&body,
	    FdChange kind = FdChange::metadata, mode_t *type = nullptr)
{
	return guarded(handle, fail, [&](ConnState &st) -> R {
		int fd = fd_of(fsp);
		if (fd < 0)
			return fail;
		if (stamped(fsp->fsp_name) || read_only_fd(st, fd))
			return fail_with(-EROFS, fail);
		mode_t known = 0;
		if (kind == FdChange::metadata && st.emulate && !noted_live(st, fd, known)) {
			Where w;
			struct stat seen;
			if (int rc = where_of_object(st, fd, w, &seen))
				return fail_with(rc, fail);
			if (w != Where::live)
				return fail_with(-EROFS, fail);
			known = seen.st_mode & S_IFMT;
		}
		if (type != nullptr)
			*type = known;
		return body(fd);
	});
}

// A change on two paths (rename, link): body(state, src, dst); the
// destination is a name acted on itself. A source landing in a snapshot is
// refused with src_refusal, a destination there with EROFS.
template <typename Body>
int with_two_changes(const vfs_handle_struct *handle, const files_struct *srcfsp,
		     const smb_filename *src_fname, Last src_last, int src_refusal,
		     const files_struct *dstfsp, const smb_filename *dst_fname, Body &&body)
{
	return guarded(handle, -1, [&](ConnState &st) {
		Target src, dst;
		if (int rc = change_target_of(st, srcfsp, src_fname, src_last, src, src_refusal))
			return fail_with(rc, -1);
		if (int rc = change_target_of(st, dstfsp, dst_fname, Last::nofollow, dst))
			return fail_with(rc, -1);
		return body(st, src, dst);
	});
}

} // namespace kolvar::posix
