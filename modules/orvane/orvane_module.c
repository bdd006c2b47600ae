/*
 * The module's frame: registration, the operation table, the snapshot
 * directory option and the common timewarp prologue.
 *
 * Stack "orvane" in a share's "vfs objects" above the layer that reaches
 * CephFS. Operations whose member is left empty never enter the module;
 * the host hands them straight to the next layer.
 */
#include <errno.h>
#include <stdio.h>

#include <bsd/string.h>

#include <kolvar/nttime.h>

#include "orvane_private.h"

/*
 * Every member not named here is empty: connect and disconnect (the module
 * keeps no per-connection state), every operation on an open file handle
 * (fstat, pread, pwrite, ftruncate, fchmod, fgetxattr and the rest), the
 * directory stream operations, and the path-based changes lchown,
 * set_dos_attributes and sys_acl_delete_def_file.
 */
const struct vfs_fn_pointers orvane_fns = {
	/* free space and quota, answered for the object inside the snapshot */
	.disk_free_fn = orvane_gmt_disk_free,
	.get_quota_fn = orvane_gmt_get_quota,
	/* previous versions of an open file or directory, answered here */
	.get_shadow_copy_data_fn = orvane_get_shadow_copy_data,
	/* refused below a previous version */
	.mkdirat_fn = orvane_gmt_mkdirat,
	/* opens the object inside the snapshot */
	.openat_fn = orvane_gmt_openat,
	/* refused out of (EXDEV) or into (EROFS) a previous version */
	.renameat_fn = orvane_gmt_renameat,
	/* status of the object inside the snapshot */
	.stat_fn = orvane_gmt_stat,
	.lstat_fn = orvane_gmt_lstat,
	/* refused on a previous version */
	.unlinkat_fn = orvane_gmt_unlinkat,
	.chmod_fn = orvane_gmt_chmod,
	/* into the directory's own snapshot */
	.chdir_fn = orvane_gmt_chdir,
	/* refused on a previous version */
	.ntimes_fn = orvane_gmt_ntimes,
	.symlinkat_fn = orvane_gmt_symlinkat,
	/* the link inside the snapshot */
	.readlinkat_fn = orvane_gmt_readlinkat,
	/* refused on a previous version */
	.linkat_fn = orvane_gmt_linkat,
	.mknodat_fn = orvane_gmt_mknodat,
	/* the real path of the object inside the snapshot */
	.realpath_fn = orvane_gmt_realpath,
	/* refused on a previous version */
	.chflags_fn = orvane_gmt_chflags,
	/* a name looked up in the directory's own snapshot */
	.get_real_filename_fn = orvane_gmt_get_real_filename,
	/* the ACL of the object inside the snapshot */
	.get_nt_acl_at_fn = orvane_gmt_get_nt_acl_at,
	/* an attribute of the object inside the snapshot */
	.getxattr_fn = orvane_gmt_getxattr,
	/* the asynchronous attribute read stops here: not implemented */
	.getxattrat_send_fn = vfs_not_implemented_getxattrat_send,
	.getxattrat_recv_fn = vfs_not_implemented_getxattrat_recv,
	/* attribute names of the object inside the snapshot */
	.listxattr_fn = orvane_gmt_listxattr,
	/* refused on a previous version */
	.removexattr_fn = orvane_gmt_removexattr,
	.setxattr_fn = orvane_gmt_setxattr,
};

/* Registers the table; the host's status comes back unchanged. */
NTSTATUS kolvar_init_module(MEM_CTX *ctx)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, ORVANE_MODULE_NAME,
				&orvane_fns);
}

/* The snapshot directory name of the handle's share, looked up afresh. */
const char *orvane_snapdir(const struct vfs_handle_struct *handle)
{
	int snum = handle->conn != NULL ? handle->conn->params->service : -1;

	return lp_parm_const_string(snum, ORVANE_OPT_TYPE, ORVANE_OPT_SNAPDIR,
				    ORVANE_SNAPDIR_DEFAULT);
}

/*
 * The common prologue: the snapshot time of smb_fname (0 for none) and,
 * when a buffer is given and a stamp is set, a copy of base_name in it.
 * -ENAMETOOLONG when the name does not fit; *_timestamp is then unset.
 */
int orvane_gmt_strip_snapshot(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname,
			      time_t *_timestamp, char *_stripped_buf,
			      size_t buflen)
{
	if (!orvane_stamped(smb_fname)) {
		*_timestamp = 0;
		return 0;
	}
	if (_stripped_buf != NULL &&
	    strlcpy(_stripped_buf, smb_fname->base_name, buflen) >= buflen)
		return -ENAMETOOLONG;
	*_timestamp = nt_time_to_unix(smb_fname->twrp);
	return 0;
}

/*
 * The snapshot directory path of dir into buf: snapdir alone when dir is
 * empty (the current directory), else dir, '/' and snapdir. -EINVAL when
 * it does not fit: a path is refused, never truncated.
 */
int orvane_snapdir_path(const char *dir, const char *snapdir, char *buf,
			size_t buflen)
{
	int len;

	if (dir[0] == '\0')
		return strlcpy(buf, snapdir, buflen) >= buflen ? -EINVAL : 0;
	len = snprintf(buf, buflen, "%s/%s", dir, snapdir);
	return len < 0 || (size_t)len >= buflen ? -EINVAL : 0;
}
