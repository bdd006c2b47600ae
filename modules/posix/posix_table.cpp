// The posix layer's operation table, in the order of struct vfs_fn_pointers.
// get_shadow_copy_data is left empty: a bottom layer has no previous versions
// of its own to offer.
#include "posix_ops.hpp"
#include "vfs_posix.hpp"

namespace kolvar::posix {
namespace {

const vfs_fn_pointers posix_fns = {
	.connect_fn = posix_connect,
	.disconnect_fn = posix_disconnect,
	.disk_free_fn = posix_disk_free,
	.get_quota_fn = posix_get_quota,
	.get_shadow_copy_data_fn = nullptr,
	.fdopendir_fn = posix_fdopendir,
	.readdir_fn = posix_readdir,
	.mkdirat_fn = posix_mkdirat,
	.closedir_fn = posix_closedir,
	.openat_fn = posix_openat,
	.close_fn = posix_close,
	.pread_fn = posix_pread,
	.pwrite_fn = posix_pwrite,
	.renameat_fn = posix_renameat,
	.fsync_fn = posix_fsync,
	.stat_fn = posix_stat,
	.fstat_fn = posix_fstat,
	.lstat_fn = posix_lstat,
	.unlinkat_fn = posix_unlinkat,
	.chmod_fn = posix_chmod,
	.fchmod_fn = posix_fchmod,
	.fchown_fn = posix_fchown,
	.lchown_fn = posix_lchown,
	.chdir_fn = posix_chdir,
	.getwd_fn = posix_getwd,
	.ntimes_fn = posix_ntimes,
	.fntimes_fn = posix_fntimes,
	.ftruncate_fn = posix_ftruncate,
	.symlinkat_fn = posix_symlinkat,
	.readlinkat_fn = posix_readlinkat,
	.linkat_fn = posix_linkat,
	.mknodat_fn = posix_mknodat,
	.realpath_fn = posix_realpath,
	.chflags_fn = posix_chflags,
	.get_real_filename_fn = posix_get_real_filename,
	.set_dos_attributes_fn = posix_set_dos_attributes,
	.fget_nt_acl_fn = posix_fget_nt_acl,
	.get_nt_acl_at_fn = posix_get_nt_acl_at,
	.sys_acl_delete_def_file_fn = posix_sys_acl_delete_def_file,
	.getxattr_fn = posix_getxattr,
	.getxattrat_send_fn = posix_getxattrat_send,
	.getxattrat_recv_fn = posix_getxattrat_recv,
	.fgetxattr_fn = posix_fgetxattr,
	.listxattr_fn = posix_listxattr,
	.flistxattr_fn = posix_flistxattr,
	.removexattr_fn = posix_removexattr,
	.fremovexattr_fn = posix_fremovexattr,
	.setxattr_fn = posix_setxattr,
	.fsetxattr_fn = posix_fsetxattr,
};

} // namespace
} // namespace kolvar::posix

const vfs_fn_pointers *vfs_posix_table()
{
	return &kolvar::posix::posix_fns;
}

NTSTATUS vfs_posix_register()
{
	if (smb_vfs_find_backend("posix") == vfs_posix_table())
		return NT_STATUS_OK;
	return smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "posix", vfs_posix_table());
}
