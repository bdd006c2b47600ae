/*
 * Previous versions are read-only. The changes below look only at the
 * timewarp stamps of their path records: one that stands for a snapshot is
 * refused, everything else goes to the next layer exactly as received.
 *
 * Each wrapper passes a request whose records carry no stamp straight on;
 * the checks of a stamped request, and its forwarding when no record
 * stands for a snapshot, are in the function marked ORVANE_STAMPED_ONLY
 * beside it, so an unstamped request sets up no frame for them.
 */
#include <errno.h>

#include "orvane_private.h"

/*
 * 0 when smb_fname names the live tree; otherwise -refusal, or the
 * prologue's own failure. No name is copied, so its length plays no part.
 */
static int orvane_guard_check(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname,
			      int refusal)
{
	/* The prologue writes this on success and leaves it alone on failure, so it may be read only
	   after ret has been tested. */
	time_t timestamp = 0;
	int ret;

	/* The NULL buffer makes the prologue skip its copy of base_name, and with it the -ENAMETOOLONG
	   result; only the converted stamp is wanted here. */
	ret = orvane_gmt_strip_snapshot(handle, smb_fname, &timestamp, NULL, 0);
	if (ret < 0)
		return ret;
	/* The test is on the converted time, not the raw stamp: a record whose twrp is nonzero but
	   converts to 0 seconds counts as live. The refusal is given as a positive errno and negated
	   here, so EROFS with a snapshot time of 1700000000 yields -EROFS, while a time of 0 yields 0
	   whatever the refusal. */
	return timestamp != 0 ? -refusal : 0;
}

/* The failure value of a refused change, errno set from neg_err. */
static int orvane_refuse(int neg_err)
{
	/* neg_err must be a negative result of orvane_guard_check: -EROFS becomes errno EROFS. This is
	   where the internal convention of negated errno values turns into the operation table's
	   convention of -1 with errno set. */
	errno = -neg_err;
	return -1;
}

/* Handles a rename in which at least one record is stamped. The two ends carry different refusals,
   so the order in which the results are tested decides which errno the caller sees. */
static ORVANE_STAMPED_ONLY int orvane_renameat_stamped(
	struct vfs_handle_struct *handle, struct files_struct *srcfsp,
	const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
	const struct smb_filename *smb_fname_dst)
{
	/* Both ends are checked before either result is acted on. An end without a stamp comes back as
	   0 from the prologue, so a rename with one stamped end needs no special case. */
	int ret_src = orvane_guard_check(handle, smb_fname_src, EXDEV);
	int ret_dst = orvane_guard_check(handle, smb_fname_dst, EROFS);

	/* The source is tested first, so a rename from one previous version into another has ret_src
	   -EXDEV and ret_dst -EROFS and reports EXDEV. Swapping the two tests would change that to
	   EROFS. */
	if (ret_src < 0)
		return orvane_refuse(ret_src);
	if (ret_dst < 0)
		return orvane_refuse(ret_dst);
	/* Reached when each stamp present converted to time 0. The records go on with their stamps
	   still set, since the check takes them as const and changes nothing. */
	return smb_vfs_call_renameat(handle->next, srcfsp, smb_fname_src,
				     dstfsp, smb_fname_dst);
}

/* A rename out of a previous version is a cross-device move; into one, read-only. */
int orvane_gmt_renameat(struct vfs_handle_struct *handle,
			struct files_struct *srcfsp,
			const struct smb_filename *smb_fname_src,
			struct files_struct *dstfsp,
			const struct smb_filename *smb_fname_dst)
{
	/* One stamped end is enough to need the checks. Both records are dereferenced on either route,
	   so neither may be NULL. */
	if (orvane_stamped(smb_fname_src) || orvane_stamped(smb_fname_dst))
		return orvane_renameat_stamped(handle, srcfsp, smb_fname_src,
					       dstfsp, smb_fname_dst);
	return smb_vfs_call_renameat(handle->next, srcfsp, smb_fname_src,
				     dstfsp, smb_fname_dst);
}

/* The link's target text arrives as a path record too, so a stamp on it refuses the link just as a
   stamp on the new name does. Both refusals are EROFS, so the order of the tests does not show in
   errno. */
static ORVANE_STAMPED_ONLY int orvane_symlinkat_stamped(
	struct vfs_handle_struct *handle,
	const struct smb_filename *link_contents, struct files_struct *dirfsp,
	const struct smb_filename *new_smb_fname)
{
	int ret_old = orvane_guard_check(handle, link_contents, EROFS);
	int ret_new = orvane_guard_check(handle, new_smb_fname, EROFS);

	if (ret_old < 0)
		return orvane_refuse(ret_old);
	if (ret_new < 0)
		return orvane_refuse(ret_new);
	return smb_vfs_call_symlinkat(handle->next, link_contents, dirfsp,
				      new_smb_fname);
}

int orvane_gmt_symlinkat(struct vfs_handle_struct *handle,
			 const struct smb_filename *link_contents,
			 struct files_struct *dirfsp,
			 const struct smb_filename *new_smb_fname)
{
	if (orvane_stamped(link_contents) || orvane_stamped(new_smb_fname))
		return orvane_symlinkat_stamped(handle, link_contents, dirfsp,
						new_smb_fname);
	return smb_vfs_call_symlinkat(handle->next, link_contents, dirfsp,
				      new_smb_fname);
}

/* A hard link out of a previous version is refused with EROFS, not with the EXDEV that a rename
   out of one gets. */
static ORVANE_STAMPED_ONLY int orvane_linkat_stamped(
	struct vfs_handle_struct *handle, struct files_struct *srcfsp,
	const struct smb_filename *old_smb_fname, struct files_struct *dstfsp,
	const struct smb_filename *new_smb_fname, int flags)
{
	int ret_old = orvane_guard_check(handle, old_smb_fname, EROFS);
	int ret_new = orvane_guard_check(handle, new_smb_fname, EROFS);

	if (ret_old < 0)
		return orvane_refuse(ret_old);
	if (ret_new < 0)
		return orvane_refuse(ret_new);
	return smb_vfs_call_linkat(handle->next, srcfsp, old_smb_fname, dstfsp,
				   new_smb_fname, flags);
}

int orvane_gmt_linkat(struct vfs_handle_struct *handle,
		      struct files_struct *srcfsp,
		      const struct smb_filename *old_smb_fname,
		      struct files_struct *dstfsp,
		      const struct smb_filename *new_smb_fname, int flags)
{
	/* The old name counts as well as the new one: linking to an object inside a snapshot is
	   refused even when the new name lies in the live tree. */
	if (orvane_stamped(old_smb_fname) || orvane_stamped(new_smb_fname))
		return orvane_linkat_stamped(handle, srcfsp, old_smb_fname,
					     dstfsp, new_smb_fname, flags);
	return smb_vfs_call_linkat(handle->next, srcfsp, old_smb_fname, dstfsp,
				   new_smb_fname, flags);
}

/* The flags are not looked at before the refusal, so removing a file and removing a directory are
   refused alike. */
static ORVANE_STAMPED_ONLY int orvane_unlinkat_stamped(
	struct vfs_handle_struct *handle, struct files_struct *dirfsp,
	const struct smb_filename *csmb_fname, int flags)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_unlinkat(handle->next, dirfsp, csmb_fname, flags);
}

int orvane_gmt_unlinkat(struct vfs_handle_struct *handle,
			struct files_struct *dirfsp,
			const struct smb_filename *csmb_fname, int flags)
{
	if (orvane_stamped(csmb_fname))
		return orvane_unlinkat_stamped(handle, dirfsp, csmb_fname, flags);
	return smb_vfs_call_unlinkat(handle->next, dirfsp, csmb_fname, flags);
}

static ORVANE_STAMPED_ONLY int orvane_chmod_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	mode_t mode)
{
	/* The check comes before the call to the next layer, so a refused change has had no effect
	   there. */
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_chmod(handle->next, csmb_fname, mode);
}

int orvane_gmt_chmod(struct vfs_handle_struct *handle,
		     const struct smb_filename *csmb_fname, mode_t mode)
{
	if (orvane_stamped(csmb_fname))
		return orvane_chmod_stamped(handle, csmb_fname, mode);
	return smb_vfs_call_chmod(handle->next, csmb_fname, mode);
}

/* The times in ft are neither read nor altered here; the next layer receives the same pointer on
   both routes. */
static ORVANE_STAMPED_ONLY int orvane_ntimes_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	struct smb_file_time *ft)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_ntimes(handle->next, csmb_fname, ft);
}

int orvane_gmt_ntimes(struct vfs_handle_struct *handle,
		      const struct smb_filename *csmb_fname,
		      struct smb_file_time *ft)
{
	if (orvane_stamped(csmb_fname))
		return orvane_ntimes_stamped(handle, csmb_fname, ft);
	return smb_vfs_call_ntimes(handle->next, csmb_fname, ft);
}

static ORVANE_STAMPED_ONLY int orvane_mknodat_stamped(
	struct vfs_handle_struct *handle, struct files_struct *dirfsp,
	const struct smb_filename *csmb_fname, mode_t mode, dev_t dev)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	/* The new node's own record carries the stamp that is tested; dirfsp is only handed on. */
	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_mknodat(handle->next, dirfsp, csmb_fname, mode, dev);
}

int orvane_gmt_mknodat(struct vfs_handle_struct *handle,
		       struct files_struct *dirfsp,
		       const struct smb_filename *csmb_fname, mode_t mode,
		       dev_t dev)
{
	if (orvane_stamped(csmb_fname))
		return orvane_mknodat_stamped(handle, dirfsp, csmb_fname, mode,
					      dev);
	return smb_vfs_call_mknodat(handle->next, dirfsp, csmb_fname, mode, dev);
}

static ORVANE_STAMPED_ONLY int orvane_mkdirat_stamped(
	struct vfs_handle_struct *handle, struct files_struct *dirfsp,
	const struct smb_filename *csmb_fname, mode_t mode)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_mkdirat(handle->next, dirfsp, csmb_fname, mode);
}

int orvane_gmt_mkdirat(struct vfs_handle_struct *handle,
		       struct files_struct *dirfsp,
		       const struct smb_filename *csmb_fname, mode_t mode)
{
	/* An unstamped request returns the next layer's result directly, and errno stays as that layer
	   left it. */
	if (orvane_stamped(csmb_fname))
		return orvane_mkdirat_stamped(handle, dirfsp, csmb_fname, mode);
	return smb_vfs_call_mkdirat(handle->next, dirfsp, csmb_fname, mode);
}

static ORVANE_STAMPED_ONLY int orvane_chflags_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	unsigned int flags)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_chflags(handle->next, csmb_fname, flags);
}

int orvane_gmt_chflags(struct vfs_handle_struct *handle,
		       const struct smb_filename *csmb_fname,
		       unsigned int flags)
{
	/* The stamp alone decides the route; the flag bits play no part, so even a request that would
	   leave the flags unchanged is refused on a previous version. */
	if (orvane_stamped(csmb_fname))
		return orvane_chflags_stamped(handle, csmb_fname, flags);
	return smb_vfs_call_chflags(handle->next, csmb_fname, flags);
}

static ORVANE_STAMPED_ONLY int orvane_removexattr_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	const char *aname)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	/* Refused before the next layer is asked, so the caller gets EROFS whether or not the
	   attribute exists. */
	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_removexattr(handle->next, csmb_fname, aname);
}

int orvane_gmt_removexattr(struct vfs_handle_struct *handle,
			   const struct smb_filename *csmb_fname,
			   const char *aname)
{
	if (orvane_stamped(csmb_fname))
		return orvane_removexattr_stamped(handle, csmb_fname, aname);
	return smb_vfs_call_removexattr(handle->next, csmb_fname, aname);
}

static ORVANE_STAMPED_ONLY int orvane_setxattr_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	const char *aname, const void *value, size_t size, int flags)
{
	int ret = orvane_guard_check(handle, csmb_fname, EROFS);

	/* The refusal does not depend on aname, value or size: an empty value is turned away like any
	   other, and none of them is examined here. */
	if (ret < 0)
		return orvane_refuse(ret);
	return smb_vfs_call_setxattr(handle->next, csmb_fname, aname, value,
				     size, flags);
}

int orvane_gmt_setxattr(struct vfs_handle_struct *handle,
			const struct smb_filename *csmb_fname,
			const char *aname, const void *value, size_t size,
			int flags)
{
	/* Any nonzero twrp leads to the checks, but the final decision rests on the converted time, so
	   the stamped function must be able to forward as well as refuse. */
	if (orvane_stamped(csmb_fname))
		return orvane_setxattr_stamped(handle, csmb_fname, aname, value,
					       size, flags);
	return smb_vfs_call_setxattr(handle->next, csmb_fname, aname, value,
				     size, flags);
}
