/*
 * A layer for the loader tests. LAYER_NAME is the name it registers,
 * LAYER_VERSION the interface version it claims; with LAYER_NO_ENTRY it
 * exports no entry point at all. Its stat reports a size of 4242 so a test
 * can tell that the table it got back is this one and still mapped.
 */
#include <kolvar/vfs.h>

static int test_layer_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	smb_fname->st.st_size = 4242;
	return 0;
}

static const struct vfs_fn_pointers test_layer_fns = {
	.stat_fn = test_layer_stat,
};

#ifdef LAYER_NO_ENTRY
const struct vfs_fn_pointers *test_layer_table(void)
{
	return &test_layer_fns;
}
#else
NTSTATUS kolvar_init_module(MEM_CTX *ctx)
{
	return smb_register_vfs(LAYER_VERSION, LAYER_NAME, &test_layer_fns);
}
#endif
