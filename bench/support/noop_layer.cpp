/*
 * Ends a chain with fixed results: no operation here makes a system call or reads its arguments,
 * so a stat record stays as the caller passed it.
 */
#include "noop_layer.hpp"

#include <kolvar/vfs.h>

#include "share.hpp"

namespace bench {
namespace {

int noop_connect(vfs_handle_struct *, const char *, const char *) { return 0; }

int noop_stat(vfs_handle_struct *, smb_filename *) { return 0; }

int noop_openat(vfs_handle_struct *, const files_struct *, const smb_filename *,
		files_struct *, int, mode_t)
{
	// No descriptor is opened for this number, so noop_close must not close it.
	return 3;
}

int noop_close(vfs_handle_struct *, files_struct *) { return 0; }

const vfs_fn_pointers noop_fns = {
	.connect_fn = noop_connect,
	.openat_fn = noop_openat,
	.close_fn = noop_close,
	.stat_fn = noop_stat,
};

} // namespace

void register_noop_layer()
{
	register_layer("noop", &noop_fns, true);
}

} // namespace bench
