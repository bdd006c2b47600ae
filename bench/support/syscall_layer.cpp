/*
 * Serves file operations straight from the kernel, relative to a root directory opened once per
 * connection. sys_connect must succeed first: it hangs a Root on the handle, from which the
 * operations that take a name get the descriptor or path. Those on open files use the descriptor
 * in fsp or the DIR stream instead. Failures leave errno as the system call set it, except that
 * the ACL call turns it into an NTSTATUS.
 */
#include "syscall_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kolvar/security.h>
#include <kolvar/vfs.h>

#include "share.hpp"

namespace bench {
namespace {

struct Root {
	int fd = -1;
	std::string path; // with a trailing '/'
};

Root &root_of(const vfs_handle_struct *handle)
{
	return *static_cast<Root *>(handle->data);
}

// Takes the address of the handle's pointer so that it can clear it, leaving no way to a deleted
// Root.
void free_root(void **data)
{
	auto *root = static_cast<Root *>(*data);
	close(root->fd);
	delete root;
	*data = nullptr;
}

int sys_connect(vfs_handle_struct *handle, const char *, const char *)
{
	int fd = open(handle->conn->connectpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The handle owns the Root from here on, and free_root closes the descriptor with it. The
	// added '/' lets sys_getxattr append a relative name directly.
	handle->data = new Root{fd, std::string(handle->conn->connectpath) + "/"};
	handle->free_data = free_root;
	return 0;
}

// Fills the name's own st. With flags 0 a symbolic link is followed, so the result describes its
// target.
int sys_stat(vfs_handle_struct *handle, smb_filename *f)
{
	return fstatat(root_of(handle).fd, f->base_name, &f->st, 0);
}

int sys_openat(vfs_handle_struct *handle, const files_struct *, const smb_filename *f,
	       files_struct *, int flags, mode_t mode)
{
	return openat(root_of(handle).fd, f->base_name, flags | O_CLOEXEC, mode);
}

int sys_close(vfs_handle_struct *, files_struct *fsp)
{
	// The field is cleared before the close, so fsp holds no stale descriptor even when close
	// fails.
	int fd = fsp->fd;
	fsp->fd = -1;
	return close(fd);
}

ssize_t sys_pread(vfs_handle_struct *, files_struct *fsp, void *data, size_t n, off_t offset)
{
	return pread(fsp->fd, data, n, offset);
}

void *sys_fdopendir(vfs_handle_struct *, files_struct *fsp, const char *, uint32_t)
{
	return fdopendir(fsp->fd);
}

struct dirent *sys_readdir(vfs_handle_struct *, files_struct *, void *dirp)
{
	return readdir(static_cast<DIR *>(dirp));
}

int sys_closedir(vfs_handle_struct *, void *dirp)
{
	return closedir(static_cast<DIR *>(dirp));
}

NTSTATUS sys_get_nt_acl_at(vfs_handle_struct *handle, files_struct *,
			   const smb_filename *f, uint32_t, MEM_CTX *mem_ctx,
			   security_descriptor **ppdesc)
{
	struct stat st;
	if (fstatat(root_of(handle).fd, f->base_name, &st, 0) != 0)
		return map_nt_error_from_unix(errno);
	*ppdesc = make_sd_from_stat(mem_ctx, &st);
	return *ppdesc != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

ssize_t sys_getxattr(vfs_handle_struct *handle, const smb_filename *f, const char *name,
		     void *value, size_t size)
{
	// No *at form: the path from the root's absolute path, in a buffer of our own.
	char path[8192];
	const std::string &root = root_of(handle).path;
	size_t len = std::strlen(f->base_name);
	// Equality is refused too, since the terminator needs a byte: a 7-byte root leaves room for
	// names of up to 8184 bytes.
	if (root.size() + len >= sizeof(path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::memcpy(path, root.data(), root.size());
	std::memcpy(path + root.size(), f->base_name, len + 1);
	if (std::strcmp(name, "ceph.snap.btime") == 0)
		name = "user.ceph.snap.btime";
	return getxattr(path, name, value, size);
}

// Designated initializers must follow the order of the struct's members. The table is static
// because registration passes its address.
const vfs_fn_pointers syscall_fns = {
	.connect_fn = sys_connect,
	.fdopendir_fn = sys_fdopendir,
	.readdir_fn = sys_readdir,
	.closedir_fn = sys_closedir,
	.openat_fn = sys_openat,
	.close_fn = sys_close,
	.pread_fn = sys_pread,
	.stat_fn = sys_stat,
	.get_nt_acl_at_fn = sys_get_nt_acl_at,
	.getxattr_fn = sys_getxattr,
};

} // namespace

void register_syscall_layer()
{
	register_layer("syscalls", &syscall_fns, true);
}

} // namespace bench
