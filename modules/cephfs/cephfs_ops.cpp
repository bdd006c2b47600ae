// The cephfs layer's operations. Paths are handed to libcephfs as they come,
// relative to the mount's current directory (the share's root after
// connect) or absolute within the file system. A path relative to a
// directory descriptor other than the current directory is composed from
// the path that descriptor was opened with.
//
// Inside, every step returns a libcephfs-style result (a negated errno on
// failure); failed() is the one place where that becomes errno. shield()
// keeps exceptions from crossing the table.
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <kolvar/param.h>
#include <kolvar/security.h>
#include <kolvar/services.h>

#include "cephfs.hpp"
#include "cephfs_client.hpp"
#include "cephfs_path.hpp"

namespace kolvar::cephfs {
namespace {

// A negated errno becomes errno; tells whether rc was a failure.
bool failed(long rc)
{
	if (rc >= 0)
		return false;
	errno = static_cast<int>(-rc);
	return true;
}

template <typename T = int> T result(long rc)
{
	return failed(rc) ? static_cast<T>(-1) : static_cast<T>(rc);
}

// Runs body; an exception becomes errno and the failure value fail.
template <typename T, typename Body> T shield(T fail, Body &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
	} catch (...) {
		errno = EIO;
	}
	return fail;
}

Client *client_of(const vfs_handle_struct *handle)
{
	return handle != nullptr ? static_cast<Client *>(handle->data) : nullptr;
}

const char *name_of(const smb_filename *f)
{
	return f != nullptr ? f->base_name : nullptr;
}

// libcephfs refuses more than an int's worth in one read or write.
int64_t io_size(size_t n)
{
	return static_cast<int64_t>(n > INT_MAX ? INT_MAX : n);
}

// The path of name as seen from dirfsp, into out. 0 or a negated errno.
int at_path(const Client &c, const files_struct *dirfsp, const char *name, std::string &out)
{
	if (name == nullptr)
		return -EINVAL;
	bool from_cwd = dirfsp == nullptr || dirfsp->fd < 0 ||
			(dirfsp->conn != nullptr && dirfsp == dirfsp->conn->cwd_fsp);
	if (from_cwd || name[0] == '/') {
		out = name;
		return 0;
	}
	const std::string *dir = c.path_of(dirfsp->fd);
	if (dir == nullptr)
		return -EBADF;
	out = join(*dir, name);
	return 0;
}

void to_stat(const struct ceph_statx &stx, struct stat *st)
{
	*st = {};
	st->st_dev = stx.stx_dev;
	st->st_ino = stx.stx_ino;
	st->st_mode = stx.stx_mode;
	st->st_nlink = stx.stx_nlink;
	st->st_uid = stx.stx_uid;
	st->st_gid = stx.stx_gid;
	st->st_rdev = stx.stx_rdev;
	st->st_size = static_cast<off_t>(stx.stx_size);
	st->st_blksize = stx.stx_blksize;
	st->st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
	st->st_atim = stx.stx_atime;
	st->st_mtim = stx.stx_mtime;
	st->st_ctim = stx.stx_ctime;
}

int stat_path(const Client &c, const char *path, struct stat *st, unsigned flags)
{
	if (path == nullptr || st == nullptr)
		return -EINVAL;
	struct ceph_statx stx{};
	int rc = ceph_statx(c.m(), path, &stx, CEPH_STATX_BASIC_STATS, flags);
	if (rc < 0)
		return rc;
	to_stat(stx, st);
	return 0;
}

int fd_of(const files_struct *fsp)
{
	return fsp != nullptr ? fsp->fd : -1;
}

// The times of ft that are to be set, in stx; the CEPH_SETATTR_ mask of them.
int times_to_set(const smb_file_time *ft, struct ceph_statx &stx)
{
	if (ft == nullptr)
		return 0;
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	int mask = 0;
	auto take = [&](const timespec &from, timespec &to, int bit) {
		if (from.tv_nsec == UTIME_OMIT)
			return;
		to = from.tv_nsec == UTIME_NOW ? now : from;
		mask |= bit;
	};
	take(ft->atime, stx.stx_atime, CEPH_SETATTR_ATIME);
	take(ft->mtime, stx.stx_mtime, CEPH_SETATTR_MTIME);
	take(ft->create_time, stx.stx_btime, CEPH_SETATTR_BTIME);
	return mask;
}

// Closes a directory result when it goes out of scope.
class DirResult {
public:
	DirResult(ceph_mount_info *m) : m_(m) {}
	~DirResult()
	{
		if (res_ != nullptr)
			ceph_closedir(m_, res_);
	}
	DirResult(const DirResult &) = delete;
	DirResult &operator=(const DirResult &) = delete;
	int open(const char *path) { return ceph_opendir(m_, path, &res_); }
	ceph_dir_result *get() const { return res_; }

private:
	ceph_mount_info *m_;
	ceph_dir_result *res_ = nullptr;
};

// Runs op(client, path) on smb_fname's path as seen from dirfsp (none: the
// current directory) and converts its result.
template <typename T = int, typename Op>
T on_path(vfs_handle_struct *handle, const files_struct *dirfsp, const smb_filename *smb_fname,
	  Op &&op)
{
	Client *c = client_of(handle);
	if (c == nullptr)
		return result<T>(-ENOTCONN);
	Request request(*c, Daemon::mds);
	if (request.status() < 0)
		return result<T>(request.status());
	return shield(static_cast<T>(-1), [&] {
		std::string path;
		long rc = at_path(*c, dirfsp, name_of(smb_fname), path);
		return result<T>(rc < 0 ? rc : op(*c, path.c_str()));
	});
}

// The same for an operation on two paths.
template <typename Op>
int on_paths(vfs_handle_struct *handle, const files_struct *srcfsp, const smb_filename *src,
	     const files_struct *dstfsp, const smb_filename *dst, Op &&op)
{
	Client *c = client_of(handle);
	if (c == nullptr)
		return result(-ENOTCONN);
	Request request(*c, Daemon::mds);
	if (request.status() < 0)
		return result(request.status());
	return shield(-1, [&] {
		std::string from, to;
		int rc = at_path(*c, srcfsp, name_of(src), from);
		if (rc == 0)
			rc = at_path(*c, dstfsp, name_of(dst), to);
		return result(rc < 0 ? rc : op(*c, from.c_str(), to.c_str()));
	});
}

// The operations. Those without a path begin by finding the connection's
// client and making it ready for a request that waits on daemon kind `who`.
#define CLIENT_WAITING_ON(who, fail)                  \
	Client *c = client_of(handle);                \
	if (c == nullptr) {                           \
		errno = ENOTCONN;                     \
		return fail;                          \
	}                                             \
	Request request(*c, who);                     \
	if (request.status() < 0) {                   \
		errno = -request.status();            \
		return fail;                          \
	}
#define CLIENT_OR(fail) CLIENT_WAITING_ON(Daemon::mds, fail)

int cephfs_connect(vfs_handle_struct *handle, const char *service, const char *user)
{
	return shield(-1, [&] {
		if (handle == nullptr || handle->conn == nullptr || handle->conn->params == nullptr)
			return result(-EINVAL);
		auto opts = Options::of_share(handle->conn->params->service,
					      handle->conn->connectpath);
		if (const security_unix_token *who = handle->conn->session_info) {
			opts.has_user = true;
			opts.uid = who->uid;
			opts.gid = who->gid;
			opts.groups.assign(who->groups, who->groups + who->ngroups);
		}
		opts.share = service != nullptr ? service : "";
		auto c = std::make_unique<Client>(std::move(opts));
		int rc = c->connect();
		if (rc < 0)
			return result(rc);
		handle->data = c.release();
		handle->free_data = [](void **data) {
			delete static_cast<Client *>(*data);
			*data = nullptr;
		};
		return 0;
	});
}

void cephfs_disconnect(vfs_handle_struct *handle)
{
	if (handle == nullptr)
		return;
	delete static_cast<Client *>(handle->data);
	handle->data = nullptr;
}

uint64_t cephfs_disk_free(vfs_handle_struct *handle, const smb_filename *smb_fname,
			  uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
	const uint64_t fail = static_cast<uint64_t>(-1);
	CLIENT_WAITING_ON(Daemon::monitor, fail)
	struct statvfs sv {};
	const char *path = name_of(smb_fname);
	if (failed(path == nullptr ? -EINVAL : ceph_statfs(c->m(), path, &sv)))
		return fail;
	uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
	if (bsize != nullptr)
		*bsize = unit;
	if (dfree != nullptr)
		*dfree = sv.f_bavail;
	if (dsize != nullptr)
		*dsize = sv.f_blocks;
	return sv.f_bavail;
}

int cephfs_get_quota(vfs_handle_struct *handle, const smb_filename *smb_fname,
		     SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *qt)
{
	return result(-ENOSYS);
}

void *cephfs_fdopendir(vfs_handle_struct *handle, files_struct *fsp, const char *mask,
		       uint32_t attributes)
{
	CLIENT_OR(nullptr);
	return shield<void *>(nullptr, [&]() -> void * {
		// The stream is opened by path: the one the descriptor was opened
		// with, which inside a snapshot is not the record's live name.
		const std::string *path = c->path_of(fd_of(fsp));
		if (path == nullptr) {
			failed(-EBADF);
			return nullptr;
		}
		auto s = std::make_unique<DirStream>();
		s->fd = fsp->fd;
		int rc = ceph_opendir(c->m(), path->c_str(), &s->res);
		if (failed(rc))
			return nullptr;
		ceph_dir_result *res = s->res;
		try {
			return c->add_stream(std::move(s));
		} catch (...) {
			ceph_closedir(c->m(), res);
			throw;
		}
	});
}

struct dirent *cephfs_readdir(vfs_handle_struct *handle, files_struct *dirfsp, void *dirp)
{
	CLIENT_OR(nullptr);
	auto *s = static_cast<DirStream *>(dirp);
	if (s == nullptr || !c->owns(s)) {
		errno = EBADF;
		return nullptr;
	}
	if (s->gen != c->generation()) {
		errno = ESTALE; // of a mount that was lost and replaced
		return nullptr;
	}
	int rc = ceph_readdir_r(c->m(), s->res, &s->entry);
	if (failed(rc))
		return nullptr;
	if (rc == 0) {
		errno = 0; // the end, not a failure
		return nullptr;
	}
	return &s->entry;
}

int cephfs_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, mode_t mode)
{
	return on_path(handle, dirfsp, smb_fname, [&](Client &c, const char *path) {
		return ceph_mkdir(c.m(), path, mode);
	});
}

int cephfs_closedir(vfs_handle_struct *handle, void *dirp)
{
	CLIENT_OR(-1);
	auto *s = static_cast<DirStream *>(dirp);
	if (s == nullptr || !c->owns(s))
		return result(-EBADF);
	return result(c->close_stream(s));
}

int cephfs_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		  const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode)
{
	CLIENT_OR(-1);
	return shield(-1, [&] {
		std::string path;
		int rc = at_path(*c, dirfsp, name_of(smb_fname), path);
		if (rc < 0)
			return result(rc);
		std::string absolute = c->absolute(path);
		int fd = ceph_open(c->m(), path.c_str(), flags, mode);
		if (fd < 0)
			return result(fd);
		int ours;
		try {
			ours = c->remember(fd, std::move(absolute), (flags & O_ACCMODE) != O_RDONLY);
		} catch (...) {
			ceph_close(c->m(), fd);
			throw;
		}
		if (ours < 0)
			ceph_close(c->m(), fd);
		return result(ours);
	});
}

int cephfs_close(vfs_handle_struct *handle, files_struct *fsp)
{
	CLIENT_OR(-1);
	int fd = fd_of(fsp);
	return result(fd < 0 ? -EBADF : c->close(fd));
}

ssize_t cephfs_pread(vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
		     off_t offset)
{
	CLIENT_WAITING_ON(Daemon::osd, -1)
	return result<ssize_t>(
		ceph_read(c->m(), c->ceph_fd(fd_of(fsp)), static_cast<char *>(data), io_size(n), offset));
}

ssize_t cephfs_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data,
		      size_t n, off_t offset)
{
	CLIENT_WAITING_ON(Daemon::osd, -1)
	// libcephfs asserts (and ends the process) on a write to a snapshot
	// file opened read-only; a descriptor not opened for writing is refused
	// here, as the kernel would.
	if (!c->writable(fd_of(fsp)))
		return result<ssize_t>(-EBADF);
	return result<ssize_t>(ceph_write(c->m(), c->ceph_fd(fd_of(fsp)), static_cast<const char *>(data),
					  io_size(n), offset));
}

int cephfs_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
		    const smb_filename *smb_fname_src, files_struct *dstfsp,
		    const smb_filename *smb_fname_dst)
{
	return on_paths(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst,
			[](Client &c, const char *from, const char *to) {
				return ceph_rename(c.m(), from, to);
			});
}

int cephfs_fsync(vfs_handle_struct *handle, files_struct *fsp)
{
	CLIENT_WAITING_ON(Daemon::osd, -1)
	return result(ceph_fsync(c->m(), c->ceph_fd(fd_of(fsp)), 0));
}

int cephfs_stat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	struct stat *st = smb_fname != nullptr ? &smb_fname->st : nullptr;
	return on_path(handle, nullptr, smb_fname,
		       [&](Client &c, const char *path) { return stat_path(c, path, st, 0); });
}

int cephfs_lstat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	struct stat *st = smb_fname != nullptr ? &smb_fname->st : nullptr;
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return stat_path(c, path, st, AT_SYMLINK_NOFOLLOW);
	});
}

int cephfs_fstat(vfs_handle_struct *handle, files_struct *fsp, struct stat *sbuf)
{
	CLIENT_OR(-1);
	if (sbuf == nullptr)
		return result(-EINVAL);
	struct ceph_statx stx{};
	if (failed(ceph_fstatx(c->m(), c->ceph_fd(fd_of(fsp)), &stx, CEPH_STATX_BASIC_STATS, 0)))
		return -1;
	to_stat(stx, sbuf);
	return 0;
}

int cephfs_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
		    const smb_filename *smb_fname, int flags)
{
	return on_path(handle, dirfsp, smb_fname, [&](Client &c, const char *path) {
		return (flags & AT_REMOVEDIR) ? ceph_rmdir(c.m(), path) : ceph_unlink(c.m(), path);
	});
}

int cephfs_chmod(vfs_handle_struct *handle, const smb_filename *smb_fname, mode_t mode)
{
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_chmod(c.m(), path, mode);
	});
}

int cephfs_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	CLIENT_OR(-1);
	return result(ceph_fchmod(c->m(), c->ceph_fd(fd_of(fsp)), mode));
}

int cephfs_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
	CLIENT_OR(-1);
	return result(ceph_fchown(c->m(), c->ceph_fd(fd_of(fsp)), static_cast<int>(uid), static_cast<int>(gid)));
}

int cephfs_lchown(vfs_handle_struct *handle, const smb_filename *smb_fname, uid_t uid, gid_t gid)
{
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_lchown(c.m(), path, static_cast<int>(uid), static_cast<int>(gid));
	});
}

int cephfs_chdir(vfs_handle_struct *handle, const smb_filename *smb_fname)
{
	return on_path(handle, nullptr, smb_fname,
		       [](Client &c, const char *path) { return ceph_chdir(c.m(), path); });
}

smb_filename *cephfs_getwd(vfs_handle_struct *handle, MEM_CTX *ctx)
{
	CLIENT_OR(nullptr);
	const char *cwd = ceph_getcwd(c->m());
	smb_filename *out = cwd != nullptr
				    ? synthetic_smb_fname(ctx, cwd, nullptr, nullptr, 0, 0)
				    : nullptr;
	if (out == nullptr)
		failed(cwd != nullptr ? -ENOMEM : -EIO);
	return out;
}

int cephfs_ntimes(vfs_handle_struct *handle, const smb_filename *smb_fname, smb_file_time *ft)
{
	struct ceph_statx stx{};
	int mask = times_to_set(ft, stx);
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_setattrx(c.m(), path, &stx, mask, 0);
	});
}

int cephfs_fntimes(vfs_handle_struct *handle, files_struct *fsp, smb_file_time *ft)
{
	CLIENT_OR(-1);
	struct ceph_statx stx{};
	int mask = times_to_set(ft, stx);
	return result(ceph_fsetattrx(c->m(), c->ceph_fd(fd_of(fsp)), &stx, mask));
}

int cephfs_ftruncate(vfs_handle_struct *handle, files_struct *fsp, off_t offset)
{
	CLIENT_WAITING_ON(Daemon::osd, -1)
	return result(ceph_ftruncate(c->m(), c->ceph_fd(fd_of(fsp)), offset));
}

int cephfs_symlinkat(vfs_handle_struct *handle, const smb_filename *link_contents,
		     files_struct *dirfsp, const smb_filename *new_smb_fname)
{
	const char *target = name_of(link_contents);
	if (target == nullptr)
		return result(-EINVAL);
	return on_path(handle, dirfsp, new_smb_fname, [&](Client &c, const char *path) {
		return ceph_symlink(c.m(), target, path);
	});
}

int cephfs_readlinkat(vfs_handle_struct *handle, const files_struct *dirfsp,
		      const smb_filename *smb_fname, char *buf, size_t bufsiz)
{
	return on_path(handle, dirfsp, smb_fname, [&](Client &c, const char *path) {
		return ceph_readlink(c.m(), path, buf, io_size(bufsiz));
	});
}

int cephfs_linkat(vfs_handle_struct *handle, files_struct *srcfsp,
		  const smb_filename *old_smb_fname, files_struct *dstfsp,
		  const smb_filename *new_smb_fname, int flags)
{
	return on_paths(handle, srcfsp, old_smb_fname, dstfsp, new_smb_fname,
			[](Client &c, const char *from, const char *to) {
				return ceph_link(c.m(), from, to);
			});
}

int cephfs_mknodat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	return on_path(handle, dirfsp, smb_fname, [&](Client &c, const char *path) {
		return ceph_mknod(c.m(), path, mode, dev);
	});
}

smb_filename *cephfs_realpath(vfs_handle_struct *handle, MEM_CTX *ctx,
			      const smb_filename *smb_fname)
{
	CLIENT_OR(nullptr);
	return shield<smb_filename *>(nullptr, [&]() -> smb_filename * {
		const char *name = name_of(smb_fname);
		if (name == nullptr) {
			failed(-EINVAL);
			return nullptr;
		}
		std::string path = c->absolute(name);
		struct stat st {};
		if (failed(stat_path(*c, path.c_str(), &st, 0)))
			return nullptr;
		smb_filename *out = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
		if (out == nullptr)
			failed(-ENOMEM);
		return out;
	});
}

// A name in directory path equal to name but for case, into *found_name.
int cephfs_get_real_filename(vfs_handle_struct *handle, const smb_filename *path,
			     const char *name, MEM_CTX *mem_ctx, char **found_name)
{
	CLIENT_OR(-1);
	const char *dir = name_of(path);
	if (dir == nullptr || name == nullptr || found_name == nullptr)
		return result(-EINVAL);
	DirResult d(c->m());
	int rc = d.open(dir);
	if (rc < 0)
		return result(rc);
	struct dirent de {};
	while ((rc = ceph_readdir_r(c->m(), d.get(), &de)) > 0) {
		if (strcasecmp(de.d_name, name) != 0)
			continue;
		*found_name = memctx_strdup(mem_ctx, de.d_name);
		return result(*found_name != nullptr ? 0 : -ENOMEM);
	}
	return result(rc < 0 ? rc : -ENOENT);
}

NTSTATUS sd_from(const struct stat &st, MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	if (ppdesc == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	*ppdesc = make_sd_from_stat(mem_ctx, &st);
	return *ppdesc != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

NTSTATUS cephfs_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
			    uint32_t security_info, MEM_CTX *mem_ctx,
			    security_descriptor **ppdesc)
{
	CLIENT_OR(NT_STATUS_INVALID_HANDLE);
	struct stat st {};
	if (cephfs_fstat(handle, fsp, &st) < 0)
		return map_nt_error_from_unix(errno);
	return sd_from(st, mem_ctx, ppdesc);
}

NTSTATUS cephfs_get_nt_acl_at(vfs_handle_struct *handle, files_struct *dirfsp,
			      const smb_filename *smb_fname, uint32_t security_info,
			      MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	CLIENT_OR(NT_STATUS_INVALID_HANDLE);
	return shield(NT_STATUS_NO_MEMORY, [&] {
		std::string path;
		int rc = at_path(*c, dirfsp, name_of(smb_fname), path);
		struct stat st {};
		if (rc == 0)
			rc = stat_path(*c, path.c_str(), &st, 0);
		if (failed(rc))
			return map_nt_error_from_unix(errno);
		return sd_from(st, mem_ctx, ppdesc);
	});
}

ssize_t cephfs_getxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
			const char *name, void *value, size_t size)
{
	return on_path<ssize_t>(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_getxattr(c.m(), path, name, value, size);
	});
}

ssize_t cephfs_fgetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
			 void *value, size_t size)
{
	CLIENT_OR(-1);
	return result<ssize_t>(ceph_fgetxattr(c->m(), c->ceph_fd(fd_of(fsp)), name, value, size));
}

ssize_t cephfs_listxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, char *list,
			 size_t size)
{
	return on_path<ssize_t>(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_listxattr(c.m(), path, list, size);
	});
}

ssize_t cephfs_flistxattr(vfs_handle_struct *handle, files_struct *fsp, char *list, size_t size)
{
	CLIENT_OR(-1);
	return result<ssize_t>(ceph_flistxattr(c->m(), c->ceph_fd(fd_of(fsp)), list, size));
}

int cephfs_removexattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name)
{
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_removexattr(c.m(), path, name);
	});
}

int cephfs_fremovexattr(vfs_handle_struct *handle, files_struct *fsp, const char *name)
{
	CLIENT_OR(-1);
	return result(ceph_fremovexattr(c->m(), c->ceph_fd(fd_of(fsp)), name));
}

int cephfs_setxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name,
		    const void *value, size_t size, int flags)
{
	return on_path(handle, nullptr, smb_fname, [&](Client &c, const char *path) {
		return ceph_setxattr(c.m(), path, name, value, size, flags);
	});
}

int cephfs_fsetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
		     const void *value, size_t size, int flags)
{
	CLIENT_OR(-1);
	return result(ceph_fsetxattr(c->m(), c->ceph_fd(fd_of(fsp)), name, value, size, flags));
}

#undef CLIENT_OR
#undef CLIENT_WAITING_ON

} // namespace

// Operations left out (shadow copies, DOS attributes, flags, POSIX ACLs,
// the asynchronous attribute read) are not this layer's to answer.
const vfs_fn_pointers fns = {
	.connect_fn = cephfs_connect,
	.disconnect_fn = cephfs_disconnect,
	.disk_free_fn = cephfs_disk_free,
	.get_quota_fn = cephfs_get_quota,
	.get_shadow_copy_data_fn = nullptr,
	.fdopendir_fn = cephfs_fdopendir,
	.readdir_fn = cephfs_readdir,
	.mkdirat_fn = cephfs_mkdirat,
	.closedir_fn = cephfs_closedir,
	.openat_fn = cephfs_openat,
	.close_fn = cephfs_close,
	.pread_fn = cephfs_pread,
	.pwrite_fn = cephfs_pwrite,
	.renameat_fn = cephfs_renameat,
	.fsync_fn = cephfs_fsync,
	.stat_fn = cephfs_stat,
	.fstat_fn = cephfs_fstat,
	.lstat_fn = cephfs_lstat,
	.unlinkat_fn = cephfs_unlinkat,
	.chmod_fn = cephfs_chmod,
	.fchmod_fn = cephfs_fchmod,
	.fchown_fn = cephfs_fchown,
	.lchown_fn = cephfs_lchown,
	.chdir_fn = cephfs_chdir,
	.getwd_fn = cephfs_getwd,
	.ntimes_fn = cephfs_ntimes,
	.fntimes_fn = cephfs_fntimes,
	.ftruncate_fn = cephfs_ftruncate,
	.symlinkat_fn = cephfs_symlinkat,
	.readlinkat_fn = cephfs_readlinkat,
	.linkat_fn = cephfs_linkat,
	.mknodat_fn = cephfs_mknodat,
	.realpath_fn = cephfs_realpath,
	.chflags_fn = nullptr,
	.get_real_filename_fn = cephfs_get_real_filename,
	.set_dos_attributes_fn = nullptr,
	.fget_nt_acl_fn = cephfs_fget_nt_acl,
	.get_nt_acl_at_fn = cephfs_get_nt_acl_at,
	.sys_acl_delete_def_file_fn = nullptr,
	.getxattr_fn = cephfs_getxattr,
	.getxattrat_send_fn = nullptr,
	.getxattrat_recv_fn = nullptr,
	.fgetxattr_fn = cephfs_fgetxattr,
	.listxattr_fn = cephfs_listxattr,
	.flistxattr_fn = cephfs_flistxattr,
	.removexattr_fn = cephfs_removexattr,
	.fremovexattr_fn = cephfs_fremovexattr,
	.setxattr_fn = cephfs_setxattr,
	.fsetxattr_fn = cephfs_fsetxattr,
};

} // namespace kolvar::cephfs
