#include "state.hpp"

#include <fcntl.h>

#include <cstring>

#include <kolvar/debug.h>

#include "fsutil.hpp"

namespace kolvard {

int Open::finish()
{
	int err = 0;
	if (holds_locks)
		locks::release_all(file_key, this);
	holds_locks = false;
	if (fsp != nullptr && fsp->fd >= 0) {
		smb_vfs_call_close(top(tree), fsp);
		fsp->fd = -1;
	}
	if (delete_on_close) {
		delete_on_close = false;
		smb_filename *name = make_fname(mem, path, twrp);
		if (!names_open(*this)) {
			// Renamed or replaced since it was opened: what the name now
			// leads to is not what the client asked to delete.
			err = ENOENT;
			DBG_NOTICE("delete on close of %s skipped: the name no longer leads to the open file\n",
				   path.c_str());
		} else if (smb_vfs_call_unlinkat(top(tree), cwd(tree), name, is_directory ? AT_REMOVEDIR : 0) != 0) {
			err = errno;
			DBG_NOTICE("delete on close of %s failed: %s\n", path.c_str(), strerror(err));
		}
	}
	memctx_free(mem);
	mem = nullptr;
	fsp = nullptr;
	return err;
}

size_t Session::open_count() const
{
	size_t n = 0;
	for (const auto &[tid, t] : trees)
		n += t->opens.size();
	return n;
}

} // namespace kolvard
