// Directory handles: a directory opened through a connection's whole chain
// and read entry by entry. The handle owns its file record; releasing the
// handle closes the stream (and with it the descriptor) through the chain.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <kolvar/services.h>

struct smb_Dir {
	connection_struct *conn;
	files_struct *fsp; /* owned by the handle */
	void *dirp;        /* the bottom layer's stream */
};

namespace {

// Keeps errno across clean-up calls that may change it.
class ErrnoKeeper {
public:
	ErrnoKeeper() : saved_(errno) {}
	~ErrnoKeeper() { errno = saved_; }
	ErrnoKeeper(const ErrnoKeeper &) = delete;
	ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
	int saved_;
};

int smb_dir_destructor(void *ptr)
{
	auto *dir = static_cast<smb_Dir *>(ptr);
	ErrnoKeeper keep;
	if (dir->dirp != nullptr) {
		smb_vfs_call_closedir(dir->conn->vfs_handles, dir->dirp);
		dir->dirp = nullptr;
		dir->fsp->fd = -1;
	}
	return 0;
}

// The handle and its record, nothing opened yet; NULL when out of memory.
smb_Dir *new_dir(MEM_CTX *mem_ctx, connection_struct *conn, const smb_filename *smb_fname)
{
	auto *dir = static_cast<smb_Dir *>(memctx_zalloc(mem_ctx, sizeof(smb_Dir)));
	if (dir == nullptr)
		return nullptr;
	dir->conn = conn;
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(dir, sizeof(files_struct)));
	if (fsp == nullptr || (fsp->fsp_name = cp_smb_filename(fsp, smb_fname)) == nullptr) {
		memctx_free(dir);
		return nullptr;
	}
	fsp->conn = conn;
	fsp->fd = -1;
	fsp->fsp_flags.is_directory = true;
	fsp->fsp_flags.can_read = true;
	fsp->fsp_name->fsp = fsp;
	dir->fsp = fsp;
	return dir;
}

} // namespace

struct smb_Dir *OpenDir(MEM_CTX *mem_ctx, connection_struct *conn,
			const struct smb_filename *smb_fname, const char *mask,
			uint32_t attr)
{
	if (conn == nullptr || smb_fname == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	smb_Dir *dir = new_dir(mem_ctx, conn, smb_fname);
	if (dir == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	vfs_handle_struct *top = conn->vfs_handles;
	files_struct *fsp = dir->fsp;

	int fd = smb_vfs_call_openat(top, conn->cwd_fsp, fsp->fsp_name, fsp,
				     O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		ErrnoKeeper keep;
		memctx_free(dir);
		return nullptr;
	}
	fsp->fd = fd;

	void *dirp = smb_vfs_call_fdopendir(top, fsp, mask, attr);
	if (dirp == nullptr) {
		ErrnoKeeper keep;
		smb_vfs_call_close(top, fsp);
		fsp->fd = -1;
		memctx_free(dir);
		return nullptr;
	}
	dir->dirp = dirp;
	memctx_set_destructor(dir, smb_dir_destructor);
	return dir;
}

const char *ReadDirName(struct smb_Dir *dir_hnd, long *poffset,
			struct stat *sbuf, char **talloced)
{
	if (talloced != nullptr)
		*talloced = nullptr;
	if (dir_hnd == nullptr || dir_hnd->dirp == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	// errno tells the end of the directory (0) from a failed read.
	errno = 0;
	struct dirent *de =
		smb_vfs_call_readdir(dir_hnd->conn->vfs_handles, dir_hnd->fsp, dir_hnd->dirp);
	if (de == nullptr)
		return nullptr;
	if (poffset != nullptr)
		(*poffset)++;
	if (sbuf != nullptr)
		memset(sbuf, 0, sizeof(*sbuf));
	if (talloced == nullptr)
		return de->d_name;
	// Without memory for a copy the entry is still returned, from the
	// stream's own buffer: a NULL here would read as the end of the
	// directory and silently cut a listing short.
	*talloced = memctx_strdup(dir_hnd, de->d_name);
	return *talloced != nullptr ? *talloced : de->d_name;
}

struct files_struct *dir_hnd_fetch_fsp(struct smb_Dir *dir_hnd)
{
	return dir_hnd != nullptr ? dir_hnd->fsp : nullptr;
}
