#include "state.hpp"

#include <fcntl.h>

#include <cstring>

#include <kolvar/debug.h>

#include "fsutil.hpp"

namespace kolvard {

Open::~Open()
{
	if (holds_locks)
		locks::release_all(file_key, this);
	if (fsp != nullptr && fsp->fd >= 0)
		smb_vfs_call_close(top(tree), fsp);
	if (delete_on_close) {
		smb_filename *name = make_fname(mem, path, twrp);
		if (smb_vfs_call_unlinkat(top(tree), cwd(tree), name, is_directory ? AT_REMOVEDIR : 0) != 0)
			DBG_NOTICE("delete on close of %s failed: %s\n", path.c_str(), strerror(errno));
	}
	memctx_free(mem);
}

} // namespace kolvard
