/*
 * Passes stat and openat to the next handle when twrp is zero, and otherwise fails them without
 * going further down the chain.
 */
#include "bare_layer.hpp"

#include <cerrno>

#include <kolvar/vfs.h>

#include "share.hpp"

namespace bench {
namespace {

int bare_stat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	if (smb_fname->twrp != 0) {
		errno = ENOSYS;
		return -1;
	}
	return smb_vfs_call_stat(handle->next, smb_fname);
}

int bare_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode)
{
	if (smb_fname->twrp != 0) {
		errno = ENOSYS;
		return -1;
	}
	return smb_vfs_call_openat(handle->next, dirfsp, smb_fname, fsp, flags, mode);
}

// Needs static storage: register_layer keeps this address with the host and compares it to
// recognise a repeated registration.
const vfs_fn_pointers bare_fns = {
	.openat_fn = bare_openat,
	.stat_fn = bare_stat,
};

} // namespace

void register_bare_layer()
{
	register_layer("bare", &bare_fns);
}

} // namespace bench
