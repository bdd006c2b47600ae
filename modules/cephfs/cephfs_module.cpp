// Entry point of cephfs.so: registers the layer under the name "cephfs".
#include <kolvar/vfs.h>

#include "cephfs.hpp"

extern "C" __attribute__((visibility("default"))) NTSTATUS kolvar_init_module(MEM_CTX *ctx)
{
	return smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "cephfs", &kolvar::cephfs::fns);
}
