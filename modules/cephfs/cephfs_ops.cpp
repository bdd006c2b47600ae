// The cephfs layer's operations. A path record is turned into an absolute
// path (from the connection's current directory, or from the path a
// directory descriptor was opened with), and the resolver walks it
// (cephfs_resolve.hpp): the operation then acts on the inodes the walk
// reached, through libcephfs's inode calls. Opening a file, which needs a
// descriptor, goes by the resolved path, in which no link is left.
//
// A change through a stamped record (a previous version) is refused with
// EROFS here, at the bottom, whatever the layers above did.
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
#include <kolvar/stamp.h>

#include "cephfs.hpp"
#include "cephfs_xattr_rules.hpp"
#include "cephfs_client.hpp"
#include "cephfs_lane.hpp"
#include "cephfs_path.hpp"
#include "cephfs_resolve.hpp"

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

// Runs body; an exception becomes errno and the failure value fail. A
// request its caller stopped waiting for goes on unwinding to its lane.
template <typename T, typename Body> T shield(T fail, Body &&body)
{
	try {
		return body();
	} catch (const Abandoned &) {
		throw;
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

// The absolute path of name as seen from dirfsp, into out. 0 or a negated errno.
int at_path(const Client &c, const files_struct *dirfsp, const char *name, std::string &out)
{
	if (name == nullptr)
		return -EINVAL;
	bool from_cwd = dirfsp == nullptr || dirfsp->fd < 0 ||
			(dirfsp->conn != nullptr && dirfsp == dirfsp->conn->cwd_fsp);
	if (name[0] == '/') {
		out = name;
		return 0;
	}
	if (from_cwd) {
		out = c.absolute(name);
		return 0;
	}
	if (int rc = c.ceph_fd(dirfsp->fd); rc < 0)
		return rc; // -ESTALE: of a mount that was replaced
	const std::string *dir = c.path_of(dirfsp->fd);
	if (dir == nullptr)
		return -EBADF;
	out = join(*dir, name);
	return 0;
}

// What name seen from dirfsp resolves to. 0 or a negated errno.
int resolve_at(const Client &c, const files_struct *dirfsp, const char *name, Last last,
	       Resolved &out)
{
	std::string path;
	int rc = at_path(c, dirfsp, name, path);
	return rc < 0 ? rc : resolve(c.base(), path, last, out);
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

int stat_inode(const Client &c, Inode *in, struct stat *st)
{
	if (st == nullptr)
		return -EINVAL;
	struct ceph_statx stx{};
	int rc = blocking(ceph_ll_getattr, c.m(), in, &stx, CEPH_STATX_BASIC_STATS,
			  AT_SYMLINK_NOFOLLOW, c.base().perms);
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
	int open(Inode *in, const UserPerm *perms)
	{
		ceph_dir_result *res = nullptr;
		int rc = blocking(ceph_ll_opendir, m_, in, &res, perms);
		res_ = res;
		return rc;
	}
	ceph_dir_result *get() const { return res_; }

private:
	ceph_mount_info *m_;
	ceph_dir_result *res_ = nullptr;
};

// What an operation on a path needs of the walk's result.
enum class Need {
	object, // the object must exist
	named,  // the same, acted on as a name in its directory (unlink, rename)
	entry,  // a name in a directory, which may or may not exist (creation)
};

// The result's fit for need; 0 or a negated errno.
int check(const Resolved &r, Need need)
{
	if (need != Need::entry && !r.exists)
		return -ENOENT;
	// "link/" names a directory, which the link itself is not; and the
	// name is taken, by the link.
	if (need != Need::object && r.through_link)
		return need == Need::entry ? -EEXIST : -ENOTDIR;
	if (need == Need::entry && !r.has_name())
		return r.exists ? -EEXIST : -ENOENT;
	return 0;
}

// Whether descriptor fd is open on inode in. An inode number never
// changes, so the client's cache answers (no round trip to the MDS).
bool same_inode(const Client &c, int fd, Inode *in)
{
	struct ceph_statx opened {}, walked {};
	return blocking(ceph_fstatx, c.m(), fd, &opened, CEPH_STATX_INO, AT_STATX_DONT_SYNC) == 0 &&
	       blocking(ceph_ll_getattr, c.m(), in, &walked, CEPH_STATX_INO, AT_STATX_DONT_SYNC,
			c.base().perms) == 0 &&
	       opened.stx_ino == walked.stx_ino;
}

// Whether an open by r's path reached what the walk found: the object, or
// for one it created, the entry now in the directory the walk reached.
bool opened_what_was_walked(const Client &c, int fd, const Resolved &r)
{
	if (r.exists)
		return same_inode(c, fd, r.target());
	Inode *made = nullptr;
	struct ceph_statx stx {};
	if (blocking(ceph_ll_lookup, c.m(), r.parent(), r.name.c_str(), &made, &stx,
		     CEPH_STATX_INO, 0, c.base().perms) < 0)
		return false;
	InodeRef keep(c.m(), made);
	return same_inode(c, fd, made);
}

// Runs body(client) as one request of handle's connection that waits on
// daemon kind who: on the mount's lane, within the share's deadline
// (Client::run). body keeps to the lane's rule (cephfs_lane.hpp): every
// libcephfs call through blocking(), on memory of its own; what the
// caller gave (names, buffers, records) is read or written only outside
// those calls.
template <typename T, typename Body>
T request(vfs_handle_struct *handle, Daemon who, T fail, Body &&body)
{
	Client *c = client_of(handle);
	if (c == nullptr) {
		errno = ENOTCONN;
		return fail;
	}
	return c->run(who, fail, [&] { return shield(fail, [&] { return body(*c); }); });
}

// The same on an open file: body(client, fd) with libcephfs's descriptor
// for fsp's; one of a mount that was replaced fails with ESTALE.
template <typename T, typename Body>
T on_fd(vfs_handle_struct *handle, Daemon who, const files_struct *fsp, T fail, Body &&body)
{
	return request(handle, who, fail, [&](Client &c) -> T {
		const int fd = c.ceph_fd(fd_of(fsp));
		if (fd < 0) {
			errno = -fd;
			return fail;
		}
		return body(c, fd);
	});
}

// Runs op(client, resolved) on smb_fname's path as seen from dirfsp (none:
// the current directory), once the walk found what need asks for, and
// converts its result.
// on_path_waiting() names the daemon kind the request waits on.
template <typename T = int, typename Op>
T on_path_waiting(Daemon who, vfs_handle_struct *handle, const files_struct *dirfsp,
		  const smb_filename *smb_fname, Last last, Need need, Op &&op)
{
	return request(handle, who, static_cast<T>(-1), [&](Client &c) {
		Resolved r;
		long rc = resolve_at(c, dirfsp, name_of(smb_fname), last, r);
		if (rc == 0)
			rc = check(r, need);
		return result<T>(rc < 0 ? rc : op(c, r));
	});
}

template <typename T = int, typename Op>
T on_path(vfs_handle_struct *handle, const files_struct *dirfsp, const smb_filename *smb_fname,
	  Last last, Need need, Op &&op)
{
	return on_path_waiting<T>(Daemon::mds, handle, dirfsp, smb_fname, last, need,
				  std::forward<Op>(op));
}

// The same for a change: refused on a previous version.
template <typename Op>
int change_path(vfs_handle_struct *handle, const files_struct *dirfsp,
		const smb_filename *smb_fname, Last last, Need need, Op &&op)
{
	if (vfs_fname_stamped(smb_fname))
		return result(-EROFS);
	return on_path(handle, dirfsp, smb_fname, last, need, std::forward<Op>(op));
}

// A change of two names, one in each of two directories (rename, link).
template <typename Op>
int change_paths(vfs_handle_struct *handle, const files_struct *srcfsp, const smb_filename *src,
		 Last src_last, const files_struct *dstfsp, const smb_filename *dst, Op &&op)
{
	if (vfs_fname_stamped(src) || vfs_fname_stamped(dst))
		return result(-EROFS);
	return request(handle, Daemon::mds, -1, [&](Client &c) {
		Resolved from, to;
		int rc = resolve_at(c, srcfsp, name_of(src), src_last, from);
		if (rc == 0)
			rc = check(from, src_last == Last::follow ? Need::object : Need::named);
		if (rc == 0)
			rc = resolve_at(c, dstfsp, name_of(dst), Last::nofollow, to);
		if (rc == 0)
			rc = check(to, Need::entry);
		return result(rc < 0 ? rc : op(c, from, to));
	});
}

// A change through an open file: refused on one opened as a previous version.
#define REFUSE_STAMPED(fsp)                   \
	if (vfs_fsp_stamped(fsp)) {           \
		errno = EROFS;                \
		return -1;                    \
	}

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
	struct statvfs sv {};
	// statfs asks the monitors.
	if (on_path_waiting(Daemon::monitor, handle, nullptr, smb_fname, Last::follow, Need::object,
		    [&](Client &c, const Resolved &r) {
			    struct statvfs got {};
			    int rc = blocking(ceph_ll_statfs, c.m(), r.target(), &got);
			    sv = got;
			    return rc;
		    }) < 0)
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
	return on_fd(handle, Daemon::mds, fsp, static_cast<void *>(nullptr),
		     [&](Client &c, int fd) -> void * {
		// The stream lists the directory the descriptor is open on, which
		// its open resolved and checked (the same user, the same walk):
		// no second walk and no second open by path.
		if (c.path_of(fd_of(fsp)) == nullptr) {
			failed(-EBADF);
			return nullptr;
		}
		auto s = std::make_unique<DirStream>();
		s->fd = fsp->fd;
		ceph_dir_result *res = nullptr;
		if (failed(blocking(ceph_fdopendir, c.m(), fd, &res)))
			return nullptr;
		s->res = res;
		try {
			return c.add_stream(std::move(s));
		} catch (...) {
			ceph_closedir(c.m(), res);
			throw;
		}
	});
}

struct dirent *cephfs_readdir(vfs_handle_struct *handle, files_struct *dirfsp, void *dirp)
{
	auto *s = static_cast<DirStream *>(dirp);
	return request(handle, Daemon::mds, static_cast<struct dirent *>(nullptr),
		       [&](Client &c) -> struct dirent * {
		if (s == nullptr || !c.owns(s)) {
			errno = EBADF;
			return nullptr;
		}
		if (s->gen != c.generation()) {
			errno = ESTALE; // of a mount that was lost and replaced
			return nullptr;
		}
		struct dirent entry {}; // the stream is the connection's: filled after the call
		int rc = blocking(ceph_readdir_r, c.m(), s->res, &entry);
		if (failed(rc))
			return nullptr;
		if (rc == 0) {
			errno = 0; // the end, not a failure
			return nullptr;
		}
		s->entry = entry;
		return &s->entry;
	});
}

// libcephfs reports an inode's snapshot id as its device: these for a live
// inode and for a snapshot directory (its header names neither for C++).
constexpr uint64_t kLiveId = static_cast<uint64_t>(-2);
constexpr uint64_t kSnapdirId = static_cast<uint64_t>(-1);

// Whether dir is a snapshot directory.
bool is_snapdir(const Client &c, Inode *dir)
{
	struct ceph_statx stx {};
	return blocking(ceph_ll_getattr, c.m(), dir, &stx, CEPH_STATX_INO, AT_STATX_DONT_SYNC,
			c.base().perms) == 0 &&
	       static_cast<uint64_t>(stx.stx_dev) == kSnapdirId;
}

// The inode whose owner, mode and ACL decide access to r's object. A
// snapshot directory of a live directory has none of its own: the file
// system gives it the directory's, and as the client holds no capabilities
// on it every read of it is a round trip to the MDS. The directory's own,
// which the client caches under capabilities that every change revokes,
// are the same and current. Anything else answers for itself.
Inode *access_source(const Client &c, const Resolved &r)
{
	Inode *in = r.target();
	Inode *dir = r.parent();
	if (in == nullptr || dir == nullptr)
		return in;
	// Device and inode number never change: the cache answers.
	struct ceph_statx snapdir {}, live {};
	if (blocking(ceph_ll_getattr, c.m(), in, &snapdir, CEPH_STATX_INO, AT_STATX_DONT_SYNC,
		     c.base().perms) != 0 ||
	    static_cast<uint64_t>(snapdir.stx_dev) != kSnapdirId)
		return in;
	if (blocking(ceph_ll_getattr, c.m(), dir, &live, CEPH_STATX_INO, AT_STATX_DONT_SYNC,
		     c.base().perms) != 0 ||
	    static_cast<uint64_t>(live.stx_dev) != kLiveId || live.stx_ino != snapdir.stx_ino)
		return in; // of a directory inside a snapshot: its own, from the MDS
	return dir;
}

// The status of r's object. That of a snapshot directory of a live
// directory is its directory's, which the client holds under capabilities
// and whose changes by any client revoke them (owner, mode, link count and
// times: the same values the MDS gives the snapshot directory), with what
// the file system gives the snapshot directory itself (device, inode
// number, size), which never changes and the cache answers. Read from the
// snapshot directory every status would be a round trip to the MDS, as the
// client holds no capabilities on it.
int stat_object(const Client &c, const Resolved &r, struct stat *st)
{
	Inode *in = r.target();
	// Any other name is told by its text, with no call at all.
	if (r.name != c.options().snapdir)
		return stat_inode(c, in, st);
	Inode *live = access_source(c, r);
	if (live == in)
		return stat_inode(c, in, st);
	struct ceph_statx own {};
	if (int rc = blocking(ceph_ll_getattr, c.m(), in, &own, CEPH_STATX_BASIC_STATS,
			      AT_STATX_DONT_SYNC, c.base().perms);
	    rc < 0)
		return rc;
	if (int rc = stat_inode(c, live, st); rc < 0)
		return rc;
	st->st_dev = own.stx_dev;
	st->st_ino = own.stx_ino;
	st->st_size = static_cast<off_t>(own.stx_size);
	st->st_blocks = static_cast<blkcnt_t>(own.stx_blocks);
	st->st_blksize = own.stx_blksize;
	return 0;
}

// mkdir and rmdir in a snapshot directory take and remove snapshots: only
// where the connection may change them. 0 or a negated errno.
int snapshot_change_check(vfs_handle_struct *handle, const Client &c, Inode *dir)
{
	if (is_snapdir(c, dir) && !smb_conn_snapshot_changes_allowed(handle->conn))
		return -EROFS; // previous versions are read-only to the share's clients
	return 0;
}

// Makes the missing entry r names with make(parent, name, &made, &stx).
template <typename Make> int make_entry(const Client &c, const Resolved &r, Make &&make)
{
	if (r.exists)
		return -EEXIST;
	Inode *made = nullptr;
	struct ceph_statx stx {};
	int rc = make(r.parent(), r.name.c_str(), &made, &stx);
	InodeRef keep(c.m(), made);
	return rc;
}

int cephfs_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, mode_t mode)
{
	return change_path(handle, dirfsp, smb_fname, Last::nofollow, Need::entry,
			   [&](Client &c, const Resolved &r) {
		// In a snapshot directory this takes a snapshot.
		if (int rc = snapshot_change_check(handle, c, r.parent()))
			return rc;
		return make_entry(c, r, [&](Inode *dir, const char *name, Inode **made, auto *stx) {
			return blocking(ceph_ll_mkdir, c.m(), dir, name, mode, made, stx, 0, 0,
					c.base().perms);
		});
	});
}

int cephfs_closedir(vfs_handle_struct *handle, void *dirp)
{
	auto *s = static_cast<DirStream *>(dirp);
	return request(handle, Daemon::mds, -1, [&](Client &c) {
		if (s == nullptr || !c.owns(s))
			return result(-EBADF);
		return result(c.close_stream(s));
	});
}

// The last component of an open is followed unless the flags say otherwise.
Last last_of_open(int flags)
{
	if ((flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return Last::nofollow;
	return Last::follow;
}

int cephfs_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		  const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode)
{
	if (vfs_fname_stamped(smb_fname) && vfs_open_changes(flags))
		return result(-EROFS);
	return request(handle, Daemon::mds, -1, [&](Client &c) {
		Resolved r;
		int rc = resolve_at(c, dirfsp, name_of(smb_fname), last_of_open(flags), r);
		if (rc == 0 && !r.exists && !(flags & O_CREAT))
			rc = -ENOENT;
		if (rc == 0 && !r.exists && !r.has_name())
			rc = -ENOENT;
		if (rc < 0)
			return result(rc);
		// The resolved path holds no link, so the open must not meet one:
		// one that appeared since the walk is refused, not followed. What
		// it opened must be what the walk found (a directory on the way
		// swapped for a link in between is caught here), and is truncated
		// only once that is known. A file created through such a swap is
		// left where it was made, empty.
		const bool truncate = r.exists && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
		int open_flags = (truncate ? flags & ~O_TRUNC : flags) | O_NOFOLLOW;
		int fd = blocking(ceph_open, c.m(), r.path.c_str(), open_flags, mode);
		if (fd < 0)
			return result(fd);
		rc = opened_what_was_walked(c, fd, r) ? 0 : -EACCES;
		if (rc == 0 && truncate)
			rc = blocking(ceph_ftruncate, c.m(), fd, 0);
		if (rc < 0) {
			blocking(ceph_close, c.m(), fd);
			return result(rc);
		}
		int ours;
		try {
			ours = c.remember(fd, r.path, (flags & O_ACCMODE) != O_RDONLY);
		} catch (...) {
			ceph_close(c.m(), fd);
			throw;
		}
		if (ours < 0)
			blocking(ceph_close, c.m(), fd);
		return result(ours);
	});
}

int cephfs_close(vfs_handle_struct *handle, files_struct *fsp)
{
	int fd = fd_of(fsp);
	return request(handle, Daemon::mds, -1,
		       [&](Client &c) { return result(fd < 0 ? -EBADF : c.close(fd)); });
}

ssize_t cephfs_pread(vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
		     off_t offset)
{
	return on_fd(handle, Daemon::osd, fsp, ssize_t(-1), [&](Client &c, int fd) {
		// Read into the worker's own buffer, copied out once it is done.
		int64_t len = io_size(n);
		auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(len));
		int got = blocking(ceph_read, c.m(), fd, buf.get(), len, offset);
		if (got > 0)
			memcpy(data, buf.get(), static_cast<size_t>(got));
		return result<ssize_t>(got);
	});
}

ssize_t cephfs_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data,
		      size_t n, off_t offset)
{
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::osd, fsp, ssize_t(-1), [&](Client &c, int fd) {
		// libcephfs asserts (and ends the process) on a write to a
		// snapshot file opened read-only; a descriptor not opened for
		// writing is refused here, as the kernel would.
		if (!c.writable(fd_of(fsp)))
			return result<ssize_t>(-EBADF);
		// Written from a copy of the worker's own.
		int64_t len = io_size(n);
		auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(len));
		memcpy(buf.get(), data, static_cast<size_t>(len));
		return result<ssize_t>(blocking(ceph_write, c.m(), fd, buf.get(), len, offset));
	});
}

int cephfs_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
		    const smb_filename *smb_fname_src, files_struct *dstfsp,
		    const smb_filename *smb_fname_dst)
{
	return change_paths(handle, srcfsp, smb_fname_src, Last::nofollow, dstfsp, smb_fname_dst,
			    [](Client &c, const Resolved &from, const Resolved &to) {
		if (!from.has_name())
			return -EBUSY;
		return blocking(ceph_ll_rename, c.m(), from.parent(), from.name.c_str(), to.parent(),
				      to.name.c_str(), c.base().perms);
	});
}

int cephfs_fsync(vfs_handle_struct *handle, files_struct *fsp)
{
	return on_fd(handle, Daemon::osd, fsp, -1,
		     [](Client &c, int fd) { return result(blocking(ceph_fsync, c.m(), fd, 0)); });
}

int cephfs_stat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	struct stat *st = smb_fname != nullptr ? &smb_fname->st : nullptr;
	return on_path(handle, nullptr, smb_fname, Last::follow, Need::object,
		       [&](Client &c, const Resolved &r) { return stat_object(c, r, st); });
}

int cephfs_lstat(vfs_handle_struct *handle, smb_filename *smb_fname)
{
	struct stat *st = smb_fname != nullptr ? &smb_fname->st : nullptr;
	return on_path(handle, nullptr, smb_fname, Last::nofollow, Need::object,
		       [&](Client &c, const Resolved &r) { return stat_object(c, r, st); });
}

int cephfs_fstat(vfs_handle_struct *handle, files_struct *fsp, struct stat *sbuf)
{
	if (sbuf == nullptr)
		return result(-EINVAL);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		struct ceph_statx stx{};
		if (failed(blocking(ceph_fstatx, c.m(), fd, &stx, CEPH_STATX_BASIC_STATS, 0)))
			return -1;
		to_stat(stx, sbuf);
		return 0;
	});
}

int cephfs_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
		    const smb_filename *smb_fname, int flags)
{
	return change_path(handle, dirfsp, smb_fname, Last::nofollow, Need::named,
			   [&](Client &c, const Resolved &r) {
		if (!r.has_name())
			return (flags & AT_REMOVEDIR) ? -EBUSY : -EISDIR;
		// In a snapshot directory, rmdir removes a snapshot.
		if (flags & AT_REMOVEDIR)
			if (int rc = snapshot_change_check(handle, c, r.parent()))
				return rc;
		return (flags & AT_REMOVEDIR)
			       ? blocking(ceph_ll_rmdir, c.m(), r.parent(), r.name.c_str(),
					  c.base().perms)
			       : blocking(ceph_ll_unlink, c.m(), r.parent(), r.name.c_str(),
					  c.base().perms);
	});
}

// Sets the attributes of mask on the object.
int set_attrs(const Client &c, const Resolved &r, struct ceph_statx &stx, int mask)
{
	return blocking(ceph_ll_setattr, c.m(), r.target(), &stx, mask, c.base().perms);
}

int cephfs_chmod(vfs_handle_struct *handle, const smb_filename *smb_fname, mode_t mode)
{
	return change_path(handle, nullptr, smb_fname, Last::follow, Need::object,
			   [&](Client &c, const Resolved &r) {
		struct ceph_statx stx {};
		stx.stx_mode = static_cast<uint16_t>(mode);
		return set_attrs(c, r, stx, CEPH_SETATTR_MODE);
	});
}

int cephfs_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		return result(blocking(ceph_fchmod, c.m(), fd, mode));
	});
}

int cephfs_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		return result(blocking(ceph_fchown, c.m(), fd, static_cast<int>(uid),
				       static_cast<int>(gid)));
	});
}

int cephfs_lchown(vfs_handle_struct *handle, const smb_filename *smb_fname, uid_t uid, gid_t gid)
{
	return change_path(handle, nullptr, smb_fname, Last::nofollow, Need::object,
			   [&](Client &c, const Resolved &r) {
		// -1 leaves the owner (or group) as it is.
		struct ceph_statx stx {};
		int mask = 0;
		if (uid != static_cast<uid_t>(-1)) {
			stx.stx_uid = uid;
			mask |= CEPH_SETATTR_UID;
		}
		if (gid != static_cast<gid_t>(-1)) {
			stx.stx_gid = gid;
			mask |= CEPH_SETATTR_GID;
		}
		return set_attrs(c, r, stx, mask);
	});
}

int cephfs_chdir(vfs_handle_struct *handle, const smb_filename *smb_fname)
{
	return on_path(handle, nullptr, smb_fname, Last::follow, Need::object,
		       [](Client &c, const Resolved &r) {
		struct stat st {};
		int rc = stat_inode(c, r.target(), &st);
		if (rc < 0)
			return rc;
		if (!S_ISDIR(st.st_mode))
			return -ENOTDIR;
		c.set_cwd(r.path);
		return 0;
	});
}

smb_filename *cephfs_getwd(vfs_handle_struct *handle, MEM_CTX *ctx)
{
	// The record is made here, on the caller's thread, from its context.
	std::string cwd;
	if (request(handle, Daemon::mds, -1, [&](Client &c) {
		cwd = c.cwd();
		return 0;
	}) < 0)
		return nullptr;
	smb_filename *out = shield<smb_filename *>(nullptr, [&] {
		return synthetic_smb_fname(ctx, cwd.c_str(), nullptr, nullptr, 0, 0);
	});
	if (out == nullptr)
		failed(-ENOMEM);
	return out;
}

int cephfs_ntimes(vfs_handle_struct *handle, const smb_filename *smb_fname, smb_file_time *ft)
{
	return change_path(handle, nullptr, smb_fname, Last::follow, Need::object,
			   [&](Client &c, const Resolved &r) {
		struct ceph_statx stx{};
		int mask = times_to_set(ft, stx);
		return set_attrs(c, r, stx, mask);
	});
}

int cephfs_fntimes(vfs_handle_struct *handle, files_struct *fsp, smb_file_time *ft)
{
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		struct ceph_statx stx{};
		int mask = times_to_set(ft, stx);
		return result(blocking(ceph_fsetattrx, c.m(), fd, &stx, mask));
	});
}

int cephfs_ftruncate(vfs_handle_struct *handle, files_struct *fsp, off_t offset)
{
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::osd, fsp, -1, [&](Client &c, int fd) {
		return result(blocking(ceph_ftruncate, c.m(), fd, offset));
	});
}

int cephfs_symlinkat(vfs_handle_struct *handle, const smb_filename *link_contents,
		     files_struct *dirfsp, const smb_filename *new_smb_fname)
{
	if (name_of(link_contents) == nullptr)
		return result(-EINVAL);
	return change_path(handle, dirfsp, new_smb_fname, Last::nofollow, Need::entry,
			   [&](Client &c, const Resolved &r) {
		std::string target = name_of(link_contents);
		// Making a link that points out is no harm: following it is refused.
		return make_entry(c, r, [&](Inode *dir, const char *name, Inode **made, auto *stx) {
			return blocking(ceph_ll_symlink, c.m(), dir, name, target.c_str(), made, stx,
					0, 0, c.base().perms);
		});
	});
}

int cephfs_readlinkat(vfs_handle_struct *handle, const files_struct *dirfsp,
		      const smb_filename *smb_fname, char *buf, size_t bufsiz)
{
	return on_path(handle, dirfsp, smb_fname, Last::nofollow, Need::object,
		       [&](Client &c, const Resolved &r) {
		std::vector<char> text(static_cast<size_t>(io_size(bufsiz)));
		int n = blocking(ceph_ll_readlink, c.m(), r.target(), text.data(), text.size(),
				 c.base().perms);
		if (n > 0)
			memcpy(buf, text.data(), static_cast<size_t>(n));
		return n;
	});
}

int cephfs_linkat(vfs_handle_struct *handle, files_struct *srcfsp,
		  const smb_filename *old_smb_fname, files_struct *dstfsp,
		  const smb_filename *new_smb_fname, int flags)
{
	Last src_last = (flags & AT_SYMLINK_FOLLOW) ? Last::follow : Last::nofollow;
	return change_paths(handle, srcfsp, old_smb_fname, src_last, dstfsp, new_smb_fname,
			    [](Client &c, const Resolved &from, const Resolved &to) {
		if (to.exists)
			return -EEXIST;
		return blocking(ceph_ll_link, c.m(), from.target(), to.parent(), to.name.c_str(),
				    c.base().perms);
	});
}

int cephfs_mknodat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	return change_path(handle, dirfsp, smb_fname, Last::nofollow, Need::entry,
			   [&](Client &c, const Resolved &r) {
		return make_entry(c, r, [&](Inode *dir, const char *name, Inode **made, auto *stx) {
			return blocking(ceph_ll_mknod, c.m(), dir, name, mode, dev, made, stx, 0, 0,
					     c.base().perms);
		});
	});
}

// The path the record resolves to, links followed: inside the share
// unless it allows wide links.
smb_filename *cephfs_realpath(vfs_handle_struct *handle, MEM_CTX *ctx,
			      const smb_filename *smb_fname)
{
	std::string path;
	if (on_path(handle, nullptr, smb_fname, Last::follow, Need::object,
		    [&](Client &, const Resolved &r) {
		path = r.path;
		return 0;
	}) < 0)
		return nullptr;
	// The record is made on the caller's thread, from its context.
	smb_filename *out = shield<smb_filename *>(nullptr, [&] {
		return synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
	});
	if (out == nullptr)
		failed(-ENOMEM);
	return out;
}

// A name in directory path equal to name but for case, into *found_name.
int cephfs_get_real_filename(vfs_handle_struct *handle, const smb_filename *path,
			     const char *name, MEM_CTX *mem_ctx, char **found_name)
{
	if (name == nullptr || found_name == nullptr)
		return result(-EINVAL);
	std::string found;
	if (on_path(handle, nullptr, path, Last::follow, Need::object,
		    [&](Client &c, const Resolved &r) {
		const std::string wanted = name;
		DirResult d(c.m());
		int rc = d.open(r.target(), c.base().perms);
		if (rc < 0)
			return rc;
		struct dirent de {};
		while ((rc = blocking(ceph_readdir_r, c.m(), d.get(), &de)) > 0) {
			if (strcasecmp(de.d_name, wanted.c_str()) == 0) {
				found = de.d_name;
				return 0;
			}
		}
		return rc < 0 ? rc : -ENOENT;
	}) < 0)
		return -1;
	*found_name = memctx_strdup(mem_ctx, found.c_str());
	return *found_name != nullptr ? 0 : result(-ENOMEM);
}

// An object's access ACL as read_acl(buf, size) reads it (as ceph_getxattr
// does, into a buffer of the worker's own), into acl: its size, or a
// negated errno.
template <typename ReadAcl> int access_acl(ReadAcl &&read_acl, std::vector<unsigned char> &acl)
{
	acl.resize(4 + 8 * 32);
	int n = read_acl(acl.data(), acl.size());
	if (n == -ERANGE && (n = read_acl(nullptr, 0)) > 0) {
		acl.resize(static_cast<size_t>(n));
		n = read_acl(acl.data(), acl.size());
	}
	return n;
}

// The descriptor of an object from its status and what access_acl() read
// (n, acl). Made on the caller's thread, from its context.
NTSTATUS sd_from(const struct stat &st, int n, const std::vector<unsigned char> &acl,
		 MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	if (n >= 0) {
		*ppdesc = make_sd_from_posix_acl(mem_ctx, &st, acl.data(), static_cast<size_t>(n));
		return *ppdesc != nullptr ? NT_STATUS_OK : map_nt_error_from_unix(errno);
	}
	if (n != -ENODATA && n != -EOPNOTSUPP)
		return map_nt_error_from_unix(-n);
	*ppdesc = make_sd_from_stat(mem_ctx, &st); // no ACL: the mode says it all
	return *ppdesc != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

constexpr const char *kAccessAcl = "system.posix_acl_access";

NTSTATUS cephfs_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
			    uint32_t security_info, MEM_CTX *mem_ctx,
			    security_descriptor **ppdesc)
{
	if (ppdesc == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	struct stat st {};
	std::vector<unsigned char> acl;
	int n = 0;
	if (on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		struct ceph_statx stx{};
		if (int rc = blocking(ceph_fstatx, c.m(), fd, &stx, CEPH_STATX_BASIC_STATS, 0); rc < 0)
			return result(rc);
		to_stat(stx, &st);
		n = access_acl([&](void *buf, size_t size) {
			return blocking(ceph_fgetxattr, c.m(), fd, kAccessAcl, buf, size);
		}, acl);
		return 0;
	}) < 0)
		return map_nt_error_from_unix(errno);
	return shield(NT_STATUS_NO_MEMORY, [&] { return sd_from(st, n, acl, mem_ctx, ppdesc); });
}

NTSTATUS cephfs_get_nt_acl_at(vfs_handle_struct *handle, files_struct *dirfsp,
			      const smb_filename *smb_fname, uint32_t security_info,
			      MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	if (ppdesc == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	struct stat st {};
	std::vector<unsigned char> acl;
	int n = 0;
	if (on_path(handle, dirfsp, smb_fname, Last::follow, Need::object,
		    [&](Client &c, const Resolved &r) {
		Inode *in = access_source(c, r);
		if (int rc = stat_inode(c, in, &st); rc < 0)
			return rc;
		n = access_acl([&](void *buf, size_t size) {
			return blocking(ceph_ll_getxattr, c.m(), in, kAccessAcl, buf, size,
					c.base().perms);
		}, acl);
		return 0;
	}) < 0)
		return map_nt_error_from_unix(errno);
	return shield(NT_STATUS_NO_MEMORY, [&] { return sd_from(st, n, acl, mem_ctx, ppdesc); });
}

// What get(buf, size) (a getxattr-style call) puts in a buffer of the
// worker's own, copied into value; a size query (size 0) passes no buffer.
template <typename Get> long value_into(void *value, size_t size, Get &&get)
{
	std::vector<char> own(size);
	long n = get(size != 0 ? own.data() : nullptr, size);
	if (n > 0 && size != 0)
		memcpy(value, own.data(), static_cast<size_t>(n));
	return n;
}

// An attribute listing as the user may see it: list_into(buf, n) lists as
// ceph_listxattr does; for an unprivileged user the trusted.* names are
// left out, and a size query answers the full listing's size (enough).
template <typename ListInto>
ssize_t visible_names(const Client &c, char *list, size_t size, ListInto &&list_into)
{
	if (c.privileged() || size == 0)
		return value_into(list, size, list_into);
	std::vector<char> all(size);
	ssize_t n = list_into(all.data(), all.size());
	if (n == -ERANGE) {
		// The full listing may not fit where the visible part does.
		n = list_into(nullptr, 0);
		if (n < 0)
			return n;
		all.resize(static_cast<size_t>(n));
		n = list_into(all.data(), all.size());
	}
	if (n < 0)
		return n;
	size_t len = hide_trusted_names(all.data(), static_cast<size_t>(n));
	if (len > size)
		return -ERANGE;
	memcpy(list, all.data(), len);
	return static_cast<ssize_t>(len);
}

// Whether the connection's user may use attribute name so; 0 or a
// negated errno.
int xattr_allowed(const Client &c, const std::string &name, XattrUse use)
{
	return c.privileged() ? 0 : unprivileged_xattr_refusal(name.c_str(), use);
}

ssize_t cephfs_getxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
			const char *name, void *value, size_t size)
{
	if (name == nullptr)
		return result<ssize_t>(-EINVAL);
	return on_path<ssize_t>(handle, nullptr, smb_fname, Last::follow, Need::object,
				[&](Client &c, const Resolved &r) -> ssize_t {
		const std::string nm = name;
		if (int rc = xattr_allowed(c, nm, XattrUse::read))
			return rc;
		return value_into(value, size, [&](void *buf, size_t n) {
			return blocking(ceph_ll_getxattr, c.m(), r.target(), nm.c_str(), buf, n,
					c.base().perms);
		});
	});
}

ssize_t cephfs_fgetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
			 void *value, size_t size)
{
	if (name == nullptr)
		return result<ssize_t>(-EINVAL);
	return on_fd(handle, Daemon::mds, fsp, ssize_t(-1), [&](Client &c, int fd) {
		const std::string nm = name;
		if (int rc = xattr_allowed(c, nm, XattrUse::read))
			return result<ssize_t>(rc);
		return result<ssize_t>(value_into(value, size, [&](void *buf, size_t n) {
			return blocking(ceph_fgetxattr, c.m(), fd, nm.c_str(), buf, n);
		}));
	});
}

ssize_t cephfs_listxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, char *list,
			 size_t size)
{
	return on_path<ssize_t>(handle, nullptr, smb_fname, Last::follow, Need::object,
				[&](Client &c, const Resolved &r) -> long {
		return visible_names(c, list, size, [&](void *buf, size_t n) -> long {
			size_t got = 0;
			int rc = blocking(ceph_ll_listxattr, c.m(), r.target(), static_cast<char *>(buf),
					  n, &got, c.base().perms);
			return rc < 0 ? rc : static_cast<long>(got);
		});
	});
}

ssize_t cephfs_flistxattr(vfs_handle_struct *handle, files_struct *fsp, char *list, size_t size)
{
	return on_fd(handle, Daemon::mds, fsp, ssize_t(-1), [&](Client &c, int fd) {
		return result<ssize_t>(visible_names(c, list, size, [&](void *buf, size_t n) -> long {
			return blocking(ceph_flistxattr, c.m(), fd, static_cast<char *>(buf), n);
		}));
	});
}

int cephfs_removexattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name)
{
	if (name == nullptr)
		return result(-EINVAL);
	return change_path(handle, nullptr, smb_fname, Last::follow, Need::object,
			   [&](Client &c, const Resolved &r) {
		const std::string nm = name;
		if (int rc = xattr_allowed(c, nm, XattrUse::change))
			return rc;
		return blocking(ceph_ll_removexattr, c.m(), r.target(), nm.c_str(), c.base().perms);
	});
}

int cephfs_fremovexattr(vfs_handle_struct *handle, files_struct *fsp, const char *name)
{
	if (name == nullptr)
		return result(-EINVAL);
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		const std::string nm = name;
		if (int rc = xattr_allowed(c, nm, XattrUse::change))
			return result(rc);
		return result(blocking(ceph_fremovexattr, c.m(), fd, nm.c_str()));
	});
}

// An attribute's name and value as the worker's own, for setting.
struct XattrValue {
	XattrValue(const char *name, const void *value, size_t size)
		: name(name), bytes(static_cast<const char *>(value),
				    static_cast<const char *>(value) + (value != nullptr ? size : 0))
	{
	}
	std::string name;
	std::vector<char> bytes;
};

int cephfs_setxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name,
		    const void *value, size_t size, int flags)
{
	if (name == nullptr)
		return result(-EINVAL);
	return change_path(handle, nullptr, smb_fname, Last::follow, Need::object,
			   [&](Client &c, const Resolved &r) {
		const XattrValue x(name, value, size);
		if (int rc = xattr_allowed(c, x.name, XattrUse::change))
			return rc;
		return blocking(ceph_ll_setxattr, c.m(), r.target(), x.name.c_str(),
				static_cast<const void *>(x.bytes.data()), x.bytes.size(), flags,
				c.base().perms);
	});
}

int cephfs_fsetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
		     const void *value, size_t size, int flags)
{
	if (name == nullptr)
		return result(-EINVAL);
	REFUSE_STAMPED(fsp);
	return on_fd(handle, Daemon::mds, fsp, -1, [&](Client &c, int fd) {
		const XattrValue x(name, value, size);
		if (int rc = xattr_allowed(c, x.name, XattrUse::change))
			return result(rc);
		return result(blocking(ceph_fsetxattr, c.m(), fd, x.name.c_str(),
				       static_cast<const void *>(x.bytes.data()), x.bytes.size(),
				       flags));
	});
}

#undef REFUSE_STAMPED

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
