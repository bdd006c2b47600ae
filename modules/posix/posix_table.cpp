// The posix layer's operation table, in the order of struct vfs_fn_pointers.
// get_shadow_copy_data is left empty: a bottom layer has no previous versions
// of its own to offer. Every operation with a connection goes through
// bounded<> (posix_bound.hpp): on a share with "posix:timeout" it runs on
// the connection's worker; reads, writes, syncs, truncation and closes wait
// on the file system's data, the rest on its metadata. disconnect runs
// where it is called (it waits on nothing), getxattrat_recv only hands
// over what getxattrat_send read.
#include "posix_bound.hpp"
#include "posix_ops.hpp"
#include "vfs_posix.hpp"

namespace kolvar::posix {
namespace {

const vfs_fn_pointers posix_fns = {
	.connect_fn = bounded_connect,
	.disconnect_fn = posix_disconnect,
	.disk_free_fn = bounded<posix_disk_free>,
	.get_quota_fn = bounded<posix_get_quota>,
	.get_shadow_copy_data_fn = nullptr,
	.fdopendir_fn = bounded<posix_fdopendir>,
	.readdir_fn = bounded<posix_readdir>,
	.mkdirat_fn = bounded<posix_mkdirat>,
	.closedir_fn = bounded<posix_closedir>,
	.openat_fn = bounded<posix_openat>,
	.close_fn = bounded_close,
	.pread_fn = bounded<posix_pread, Waits::data>,
	.pwrite_fn = bounded<posix_pwrite, Waits::data>,
	.renameat_fn = bounded<posix_renameat>,
	.fsync_fn = bounded<posix_fsync, Waits::data>,
	.stat_fn = bounded<posix_stat>,
	.fstat_fn = bounded<posix_fstat>,
	.lstat_fn = bounded<posix_lstat>,
	.unlinkat_fn = bounded<posix_unlinkat>,
	.chmod_fn = bounded<posix_chmod>,
	.fchmod_fn = bounded<posix_fchmod>,
	.fchown_fn = bounded<posix_fchown>,
	.lchown_fn = bounded<posix_lchown>,
	.chdir_fn = bounded<posix_chdir>,
	.getwd_fn = bounded<posix_getwd>,
	.ntimes_fn = bounded<posix_ntimes>,
	.fntimes_fn = bounded<posix_fntimes>,
	.ftruncate_fn = bounded<posix_ftruncate, Waits::data>,
	.symlinkat_fn = bounded<posix_symlinkat>,
	.readlinkat_fn = bounded<posix_readlinkat>,
	.linkat_fn = bounded<posix_linkat>,
	.mknodat_fn = bounded<posix_mknodat>,
	.realpath_fn = bounded<posix_realpath>,
	.chflags_fn = bounded<posix_chflags>,
	.get_real_filename_fn = bounded<posix_get_real_filename>,
	.set_dos_attributes_fn = bounded<posix_set_dos_attributes>,
	.fget_nt_acl_fn = bounded<posix_fget_nt_acl>,
	.get_nt_acl_at_fn = bounded<posix_get_nt_acl_at>,
	.sys_acl_delete_def_file_fn = bounded<posix_sys_acl_delete_def_file>,
	.getxattr_fn = bounded<posix_getxattr>,
	.getxattrat_send_fn = bounded<posix_getxattrat_send>,
	.getxattrat_recv_fn = posix_getxattrat_recv,
	.fgetxattr_fn = bounded<posix_fgetxattr>,
	.listxattr_fn = bounded<posix_listxattr>,
	.flistxattr_fn = bounded<posix_flistxattr>,
	.removexattr_fn = bounded<posix_removexattr>,
	.fremovexattr_fn = bounded<posix_fremovexattr>,
	.setxattr_fn = bounded<posix_setxattr>,
	.fsetxattr_fn = bounded<posix_fsetxattr>,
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
