/*
 * Reads of a previous version: a path record whose timewarp stamp stands
 * for a snapshot time is pointed at the same object inside the matching
 * snapshot for one call of the same operation on the next layer. Records
 * without a stamp, or with one that gives snapshot time 0, go on exactly as
 * they came.
 *
 * The converted path reaches the next layer in one of three ways: stat and
 * lstat point the caller's own record at it for the call (the swap), the
 * operations on read-only records hand on a scratch copy made on the
 * per-request context, and get_real_filename hands on a zeroed record of
 * its own. Nothing here logs; the next layer's result and errno come back
 * untouched, at full width.
 */
#include <errno.h>
#include <string.h>

#include "orvane_private.h"

/*
 * The common prologue and the conversion. 0 with *timestamp 0: pass the
 * request on as received. 0 with *timestamp set: conv holds the snapshot
 * path. Otherwise a negated errno. dir_only searches only the named
 * directory's own snapshot directory.
 */
static int orvane_redirect_path(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname,
				bool dir_only, time_t *timestamp,
				char conv[ORVANE_PATH_BUF])
{
	char stripped[ORVANE_PATH_BUF];
	int ret;

	*timestamp = 0;
	ret = orvane_gmt_strip_snapshot(handle, smb_fname, timestamp, stripped,
					sizeof(stripped));
	if (ret < 0 || *timestamp == 0)
		return ret;

	if (dir_only)
		return orvane_gmt_convert_dir(handle, stripped, *timestamp, conv,
					      ORVANE_PATH_BUF);
	return orvane_gmt_convert(handle, stripped, *timestamp, conv,
				  ORVANE_PATH_BUF);
}

/*
 * A copy of smb_fname on the per-request context whose base_name is conv,
 * or NULL. Releasing the copy never frees conv, which is the caller's.
 */
static struct smb_filename *orvane_scratch_copy(
	const struct smb_filename *smb_fname, char conv[ORVANE_PATH_BUF])
{
	struct smb_filename *new_fname;

	new_fname = cp_smb_filename(memctx_tos(), smb_fname);
	if (new_fname != NULL)
		new_fname->base_name = conv;
	return new_fname;
}

/*
 * As orvane_redirect_path, then a scratch copy of smb_fname whose
 * base_name is conv. *new_fname stays NULL when the request passes on as
 * received; the caller releases a copy with orvane_release_copy.
 */
static int orvane_redirect_copy(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname,
				bool dir_only, char conv[ORVANE_PATH_BUF],
				struct smb_filename **new_fname)
{
	time_t timestamp;
	int ret;

	*new_fname = NULL;
	ret = orvane_redirect_path(handle, smb_fname, dir_only, &timestamp,
				   conv);
	if (ret < 0 || timestamp == 0)
		return ret;

	*new_fname = orvane_scratch_copy(smb_fname, conv);
	return *new_fname != NULL ? 0 : -ENOMEM;
}

/* Releases a scratch copy (NULL: none); the caller sees the next layer's errno. */
static void orvane_release_copy(struct smb_filename *new_fname)
{
	int saved_errno = errno;

	memctx_free(new_fname);
	errno = saved_errno;
}

/*
 * The record the next layer gets: the scratch copy when the request was
 * redirected, else the caller's own. Releasing a NULL copy is a no-op, so
 * a passed-on request sees exactly what the next layer did.
 */
static const struct smb_filename *orvane_handed_on(
	const struct smb_filename *new_fname, const struct smb_filename *caller)
{
	return new_fname != NULL ? new_fname : caller;
}

/*
 * Every wrapper below tests the stamp itself and passes an unstamped
 * request straight on; the functions marked ORVANE_STAMPED_ONLY hold the
 * path buffers, so an unstamped call never sets up their frame. They still
 * forward a request as received when its stamp gives snapshot time 0.
 */

/* stat and lstat: the caller's record points at conv for the one call. */
static ORVANE_STAMPED_ONLY int orvane_swap_call(
	struct vfs_handle_struct *handle, struct smb_filename *smb_fname,
	int (*call)(struct vfs_handle_struct *, struct smb_filename *))
{
	char conv[ORVANE_PATH_BUF];
	time_t timestamp;
	char *tmp;
	int ret;

	ret = orvane_redirect_path(handle, smb_fname, false, &timestamp, conv);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	if (timestamp == 0)
		return call(handle->next, smb_fname);

	tmp = smb_fname->base_name;
	smb_fname->base_name = conv;
	ret = call(handle->next, smb_fname);
	smb_fname->base_name = tmp;
	return ret;
}

int orvane_gmt_stat(struct vfs_handle_struct *handle,
		    struct smb_filename *smb_fname)
{
	if (!orvane_stamped(smb_fname))
		return smb_vfs_call_stat(handle->next, smb_fname);
	return orvane_swap_call(handle, smb_fname, smb_vfs_call_stat);
}

int orvane_gmt_lstat(struct vfs_handle_struct *handle,
		     struct smb_filename *smb_fname)
{
	if (!orvane_stamped(smb_fname))
		return smb_vfs_call_lstat(handle->next, smb_fname);
	return orvane_swap_call(handle, smb_fname, smb_vfs_call_lstat);
}

/*
 * Whatever its flags, the open is redirected like a read. errno is kept
 * across the release only for a failed open, and only when the next layer
 * set one.
 */
static ORVANE_STAMPED_ONLY int orvane_openat_stamped(
	struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
	const struct smb_filename *smb_fname_in, struct files_struct *fsp,
	int flags, mode_t mode)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	int saved_errno = 0;
	int ret;

	ret = orvane_redirect_copy(handle, smb_fname_in, false, conv,
				   &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	if (new_fname == NULL)
		return smb_vfs_call_openat(handle->next, dirfsp, smb_fname_in,
					   fsp, flags, mode);

	ret = smb_vfs_call_openat(handle->next, dirfsp, new_fname, fsp, flags,
				  mode);
	if (ret == -1)
		saved_errno = errno;
	memctx_free(new_fname);
	if (saved_errno != 0)
		errno = saved_errno;
	return ret;
}

int orvane_gmt_openat(struct vfs_handle_struct *handle,
		      const struct files_struct *dirfsp,
		      const struct smb_filename *smb_fname_in,
		      struct files_struct *fsp, int flags, mode_t mode)
{
	if (!orvane_stamped(smb_fname_in))
		return smb_vfs_call_openat(handle->next, dirfsp, smb_fname_in,
					   fsp, flags, mode);
	return orvane_openat_stamped(handle, dirfsp, smb_fname_in, fsp, flags,
				     mode);
}

static ORVANE_STAMPED_ONLY int orvane_readlinkat_stamped(
	struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
	const struct smb_filename *csmb_fname, char *buf, size_t bufsiz)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	ret = smb_vfs_call_readlinkat(handle->next, dirfsp,
				      orvane_handed_on(new_fname, csmb_fname),
				      buf, bufsiz);
	orvane_release_copy(new_fname);
	return ret;
}

int orvane_gmt_readlinkat(struct vfs_handle_struct *handle,
			  const struct files_struct *dirfsp,
			  const struct smb_filename *csmb_fname, char *buf,
			  size_t bufsiz)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_readlinkat(handle->next, dirfsp, csmb_fname,
					       buf, bufsiz);
	return orvane_readlinkat_stamped(handle, dirfsp, csmb_fname, buf,
					 bufsiz);
}

/* The record returned names the object inside the snapshot directory. */
static ORVANE_STAMPED_ONLY struct smb_filename *orvane_realpath_stamped(
	struct vfs_handle_struct *handle, MEM_CTX *ctx,
	const struct smb_filename *csmb_fname)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	struct smb_filename *result;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return NULL;
	}
	result = smb_vfs_call_realpath(handle->next, ctx,
				       orvane_handed_on(new_fname, csmb_fname));
	orvane_release_copy(new_fname);
	return result;
}

struct smb_filename *orvane_gmt_realpath(struct vfs_handle_struct *handle,
					 MEM_CTX *ctx,
					 const struct smb_filename *csmb_fname)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_realpath(handle->next, ctx, csmb_fname);
	return orvane_realpath_stamped(handle, ctx, csmb_fname);
}

/*
 * Failures of the module's own are statuses; errno stays as the caller had
 * it on those paths.
 */
static ORVANE_STAMPED_ONLY NTSTATUS orvane_get_nt_acl_at_stamped(
	struct vfs_handle_struct *handle, struct files_struct *dirfsp,
	const struct smb_filename *csmb_fname, uint32_t security_info,
	MEM_CTX *mem_ctx, struct security_descriptor **ppdesc)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname = NULL;
	int caller_errno = errno;
	time_t timestamp;
	NTSTATUS status;
	int ret;

	ret = orvane_redirect_path(handle, csmb_fname, false, &timestamp, conv);
	if (ret < 0) {
		/* The conversion's own lookups must not show in errno. */
		errno = caller_errno;
		return map_nt_error_from_unix(-ret);
	}
	if (timestamp != 0) {
		new_fname = orvane_scratch_copy(csmb_fname, conv);
		if (new_fname == NULL) {
			errno = caller_errno;
			return NT_STATUS_NO_MEMORY;
		}
	}
	status = smb_vfs_call_get_nt_acl_at(handle->next, dirfsp,
					    orvane_handed_on(new_fname, csmb_fname),
					    security_info, mem_ctx, ppdesc);
	orvane_release_copy(new_fname);
	return status;
}

/* ACL queries always come relative to the connection's current directory. */
NTSTATUS orvane_gmt_get_nt_acl_at(struct vfs_handle_struct *handle,
				  struct files_struct *dirfsp,
				  const struct smb_filename *csmb_fname,
				  uint32_t security_info, MEM_CTX *mem_ctx,
				  struct security_descriptor **ppdesc)
{
	SMB_ASSERT(dirfsp == handle->conn->cwd_fsp);

	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_get_nt_acl_at(handle->next, dirfsp,
						  csmb_fname, security_info,
						  mem_ctx, ppdesc);
	return orvane_get_nt_acl_at_stamped(handle, dirfsp, csmb_fname,
					    security_info, mem_ctx, ppdesc);
}

static ORVANE_STAMPED_ONLY ssize_t orvane_getxattr_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	const char *aname, void *value, size_t size)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	ssize_t result;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	result = smb_vfs_call_getxattr(handle->next,
				       orvane_handed_on(new_fname, csmb_fname),
				       aname, value, size);
	orvane_release_copy(new_fname);
	return result;
}

ssize_t orvane_gmt_getxattr(struct vfs_handle_struct *handle,
			    const struct smb_filename *csmb_fname,
			    const char *aname, void *value, size_t size)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_getxattr(handle->next, csmb_fname, aname,
					     value, size);
	return orvane_getxattr_stamped(handle, csmb_fname, aname, value, size);
}

static ORVANE_STAMPED_ONLY ssize_t orvane_listxattr_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	char *list, size_t size)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	ssize_t result;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	result = smb_vfs_call_listxattr(handle->next,
					orvane_handed_on(new_fname, csmb_fname),
					list, size);
	orvane_release_copy(new_fname);
	return result;
}

ssize_t orvane_gmt_listxattr(struct vfs_handle_struct *handle,
			     const struct smb_filename *csmb_fname, char *list,
			     size_t size)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_listxattr(handle->next, csmb_fname, list,
					      size);
	return orvane_listxattr_stamped(handle, csmb_fname, list, size);
}

static ORVANE_STAMPED_ONLY uint64_t orvane_disk_free_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	uint64_t result;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return UINT64_MAX;
	}
	result = smb_vfs_call_disk_free(handle->next,
					orvane_handed_on(new_fname, csmb_fname),
					bsize, dfree, dsize);
	orvane_release_copy(new_fname);
	return result;
}

uint64_t orvane_gmt_disk_free(struct vfs_handle_struct *handle,
			      const struct smb_filename *csmb_fname,
			      uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_disk_free(handle->next, csmb_fname, bsize,
					      dfree, dsize);
	return orvane_disk_free_stamped(handle, csmb_fname, bsize, dfree,
					dsize);
}

static ORVANE_STAMPED_ONLY int orvane_get_quota_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname,
	SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *dq)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, false, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	ret = smb_vfs_call_get_quota(handle->next,
				     orvane_handed_on(new_fname, csmb_fname),
				     qtype, id, dq);
	orvane_release_copy(new_fname);
	return ret;
}

int orvane_gmt_get_quota(struct vfs_handle_struct *handle,
			 const struct smb_filename *csmb_fname,
			 SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *dq)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_get_quota(handle->next, csmb_fname, qtype,
					      id, dq);
	return orvane_get_quota_stamped(handle, csmb_fname, qtype, id, dq);
}

/* Only the directory's own snapshot directory is searched. */
static ORVANE_STAMPED_ONLY int orvane_chdir_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *csmb_fname)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename *new_fname;
	int ret;

	ret = orvane_redirect_copy(handle, csmb_fname, true, conv, &new_fname);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	ret = smb_vfs_call_chdir(handle->next,
				 orvane_handed_on(new_fname, csmb_fname));
	orvane_release_copy(new_fname);
	return ret;
}

int orvane_gmt_chdir(struct vfs_handle_struct *handle,
		     const struct smb_filename *csmb_fname)
{
	if (!orvane_stamped(csmb_fname))
		return smb_vfs_call_chdir(handle->next, csmb_fname);
	return orvane_chdir_stamped(handle, csmb_fname);
}

/*
 * Only the directory's own snapshot directory is searched; the next layer
 * gets a record whose only non-zero member is base_name.
 */
static ORVANE_STAMPED_ONLY int orvane_get_real_filename_stamped(
	struct vfs_handle_struct *handle, const struct smb_filename *path,
	const char *name, MEM_CTX *mem_ctx, char **found_name)
{
	char conv[ORVANE_PATH_BUF];
	struct smb_filename conv_fname;
	time_t timestamp;
	int ret;

	ret = orvane_redirect_path(handle, path, true, &timestamp, conv);
	if (ret < 0) {
		errno = -ret;
		return -1;
	}
	if (timestamp == 0)
		return smb_vfs_call_get_real_filename(handle->next, path, name,
						      mem_ctx, found_name);

	memset(&conv_fname, 0, sizeof(conv_fname));
	conv_fname.base_name = conv;
	return smb_vfs_call_get_real_filename(handle->next, &conv_fname, name,
					      mem_ctx, found_name);
}

int orvane_gmt_get_real_filename(struct vfs_handle_struct *handle,
				 const struct smb_filename *path,
				 const char *name, MEM_CTX *mem_ctx,
				 char **found_name)
{
	if (!orvane_stamped(path))
		return smb_vfs_call_get_real_filename(handle->next, path, name,
						      mem_ctx, found_name);
	return orvane_get_real_filename_stamped(handle, path, name, mem_ctx,
						found_name);
}
