/*
 * A layer built outside the tree against the installed development package
 * only: it answers disk_free with fixed figures, so a test can see it
 * loaded into a chain above a bottom layer.
 */
#include <kolvar/vfs.h>

static uint64_t fixed_disk_free(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, uint64_t *bsize,
				uint64_t *dfree, uint64_t *dsize)
{
	*bsize = 1024;
	*dfree = 7;
	*dsize = 42;
	return *dfree;
}

static const struct vfs_fn_pointers fixed_fns = {
	.disk_free_fn = fixed_disk_free,
};

NTSTATUS kolvar_init_module(MEM_CTX *ctx)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "fixed", &fixed_fns);
}
