// The layer's blocking system calls on a bounded connection's worker
// (posix_bound.hpp). The library is linked with --wrap for each of them
// (CMakeLists.txt, kPosixWrapped), so every call the layer makes comes
// here first; off a worker a wrapper only tail-calls the C library.
//
// On the worker a wrapper copies what the call reads (paths, names,
// values, data) into storage of its own, makes the call in a Window with
// output buffers of its own, and only once the caller is known to be
// still waiting copies the results out. When the caller gave up
// meanwhile the worker touches nothing of the caller's again: a
// descriptor the late call opened is closed, and the thread ends where it
// is (Lane::leave), since most of these calls are declared noexcept and
// no exception may pass them. A close that outlived its caller inside a
// destructor cannot end the thread there: that worker sleeps for good
// instead, unless it was the connection's own close of a file, which
// returns at once to the lane.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <linux/openat2.h>

#include "lane.hpp"

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

extern "C" {
int __real_chmod(const char *, mode_t);
int __real_chown(const char *, uid_t, gid_t);
int __real_close(int);
ssize_t __real_copy_file_range(int, off64_t *, int, off64_t *, size_t, unsigned);
int __real_faccessat(int, const char *, int, int);
int __real_fchmod(int, mode_t);
int __real_fchmodat(int, const char *, mode_t, int);
int __real_fchown(int, uid_t, gid_t);
int __real_fchownat(int, const char *, uid_t, gid_t, int);
ssize_t __real_fgetxattr(int, const char *, void *, size_t);
ssize_t __real_flistxattr(int, char *, size_t);
int __real_flock(int, int);
int __real_fremovexattr(int, const char *);
int __real_fsetxattr(int, const char *, const void *, size_t, int);
int __real_fstat(int, struct stat *);
int __real_fstatat(int, const char *, struct stat *, int);
int __real_fsync(int);
int __real_ftruncate(int, off_t);
int __real_futimens(int, const struct timespec *);
ssize_t __real_getxattr(const char *, const char *, void *, size_t);
ssize_t __real_lgetxattr(const char *, const char *, void *, size_t);
int __real_linkat(int, const char *, int, const char *, int);
ssize_t __real_listxattr(const char *, char *, size_t);
ssize_t __real_llistxattr(const char *, char *, size_t);
off_t __real_lseek(int, off_t, int);
int __real_lsetxattr(const char *, const char *, const void *, size_t, int);
int __real_lstat(const char *, struct stat *);
int __real_mkdirat(int, const char *, mode_t);
int __real_mknodat(int, const char *, mode_t, dev_t);
int __real_open(const char *, int, ...);
int __real_openat(int, const char *, int, ...);
ssize_t __real_pread(int, void *, size_t, off_t);
ssize_t __real_pwrite(int, const void *, size_t, off_t);
ssize_t __real_readlink(const char *, char *, size_t);
ssize_t __real_readlinkat(int, const char *, char *, size_t);
char *__real_realpath(const char *, char *);
int __real_removexattr(const char *, const char *);
int __real_renameat(int, const char *, int, const char *);
int __real_renameat2(int, const char *, int, const char *, unsigned);
int __real_setxattr(const char *, const char *, const void *, size_t, int);
int __real_stat(const char *, struct stat *);
int __real_statvfs(const char *, struct statvfs *);
int __real_symlinkat(const char *, int, const char *);
long __real_syscall(long, ...);
int __real_unlinkat(int, const char *, int);
int __real_utimensat(int, const char *, const struct timespec *, int);
}

namespace kolvar::posix {

namespace {

using lane::Lane;

thread_local bool t_on_worker = false; // in a request on a bounded connection's worker
thread_local bool t_own_close = false; // in the connection's close of a file (posix_close)

// A string argument, copied; null stays null.
class Text {
public:
	explicit Text(const char *s) : null_(s == nullptr), s_(s != nullptr ? s : "") {}
	const char *get() const { return null_ ? nullptr : s_.c_str(); }

private:
	bool null_;
	std::string s_;
};

// An output buffer of the worker's own for one of n bytes at dst; none
// when the caller asks only for a size.
class OutBuf {
public:
	OutBuf(void *dst, size_t n) : dst_(dst), n_(dst != nullptr ? n : 0)
	{
		if (n_ > 0)
			buf_.reset(new char[n_]);
	}
	char *get() const { return dst_ != nullptr ? buf_.get() : nullptr; }
	size_t size() const { return n_; }
	// The first n bytes (at most the buffer's) to the caller's buffer.
	void copy_out(ssize_t n) const
	{
		if (n > 0 && dst_ != nullptr)
			memcpy(dst_, buf_.get(), std::min(static_cast<size_t>(n), n_));
	}

private:
	void *dst_;
	size_t n_;
	std::unique_ptr<char[]> buf_;
};

// A worker whose caller gave up ends here, before touching anything else.
void leave_if_given_up()
{
	if (Lane::given_up())
		Lane::leave(Lane::Leaving::exit);
}

// call() in a window, on the worker's own memory; errno is the call's.
// Returns only while the caller still waits.
template <typename Call> auto windowed(Call &&call)
{
	leave_if_given_up();
	lane::Window w;
	auto rc = call();
	int err = errno;
	if (!w.end())
		Lane::leave(Lane::Leaving::exit);
	errno = err;
	return rc;
}

// The same for a call that opens a descriptor: one opened for a caller
// that gave up is closed.
template <typename Call> long windowed_fd(Call &&call)
{
	leave_if_given_up();
	lane::Window w;
	long fd = call();
	int err = errno;
	if (!w.end()) {
		if (fd >= 0)
			__real_close(static_cast<int>(fd));
		Lane::leave(Lane::Leaving::exit);
	}
	errno = err;
	return fd;
}

// body() with the copies it makes; a copy that cannot be made fails the
// call with ENOMEM (no exception passes a C library call).
template <typename R, typename Body> R copying(Body &&body)
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return static_cast<R>(-1);
	}
}

} // namespace

void mark_on_worker(bool on)
{
	t_on_worker = on;
}

void mark_own_close(bool on)
{
	t_own_close = on;
}

} // namespace kolvar::posix

using kolvar::posix::copying;
using kolvar::posix::OutBuf;
using kolvar::posix::t_on_worker;
using kolvar::posix::Text;
using kolvar::posix::windowed;
using kolvar::posix::windowed_fd;

// The calls on a path's attributes and their l- forms (which do not follow
// a last link) differ only in the call made.
template <typename Real>
ssize_t path_getxattr(Real real, const char *path, const char *name, void *value, size_t n)
{
	if (!t_on_worker)
		return real(path, name, value, n);
	return copying<ssize_t>([&] {
		Text p(path), a(name);
		OutBuf out(value, n);
		ssize_t rc = windowed([&] { return real(p.get(), a.get(), out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

template <typename Real> ssize_t path_listxattr(Real real, const char *path, char *list, size_t n)
{
	if (!t_on_worker)
		return real(path, list, n);
	return copying<ssize_t>([&] {
		Text p(path);
		OutBuf out(list, n);
		ssize_t rc = windowed([&] { return real(p.get(), out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

template <typename Real>
int path_setxattr(Real real, const char *path, const char *name, const void *value, size_t n, int flags)
{
	if (!t_on_worker)
		return real(path, name, value, n, flags);
	return copying<int>([&] {
		Text p(path), a(name);
		std::string v(static_cast<const char *>(value), value != nullptr ? n : 0);
		return windowed([&] { return real(p.get(), a.get(), v.data(), n, flags); });
	});
}

extern "C" {

// Visible: a shared object linked into the same program (a sanitizer's
// runtime) may refer to a wrapped call, and the linker then needs the
// wrapper to be one it can export.
#pragma GCC visibility push(default)

// --- descriptors ---

int __wrap_close(int fd)
{
	using kolvar::lane::Lane;
	if (!t_on_worker || Lane::given_up())
		return __real_close(fd); // off a worker, or unwinding one nobody waits for
	kolvar::lane::Window w;
	int rc = __real_close(fd);
	int err = errno;
	if (!w.end()) {
		// The descriptor is gone either way. The connection's own close
		// returns straight to the lane; a close in a destructor cannot
		// end the thread, so it sleeps.
		if (!kolvar::posix::t_own_close)
			Lane::leave(Lane::Leaving::park);
	}
	errno = err;
	return rc;
}

int __wrap_open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, unsigned));
		va_end(ap);
	}
	if (!t_on_worker)
		return __real_open(path, flags, mode);
	return copying<int>([&] {
		Text p(path);
		return static_cast<int>(windowed_fd([&] { return __real_open(p.get(), flags, mode); }));
	});
}

int __wrap_openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, unsigned));
		va_end(ap);
	}
	if (!t_on_worker)
		return __real_openat(dirfd, path, flags, mode);
	return copying<int>([&] {
		Text p(path);
		return static_cast<int>(windowed_fd([&] { return __real_openat(dirfd, p.get(), flags, mode); }));
	});
}

ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t off)
{
	if (!t_on_worker)
		return __real_pread(fd, buf, n, off);
	return copying<ssize_t>([&] {
		OutBuf out(buf, n);
		ssize_t rc = windowed([&] { return __real_pread(fd, out.get(), out.size(), off); });
		out.copy_out(rc);
		return rc;
	});
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, off_t off)
{
	if (!t_on_worker)
		return __real_pwrite(fd, buf, n, off);
	return copying<ssize_t>([&] {
		std::unique_ptr<char[]> data(new char[n > 0 ? n : 1]);
		if (n > 0)
			memcpy(data.get(), buf, n);
		return windowed([&] { return __real_pwrite(fd, data.get(), n, off); });
	});
}

ssize_t __wrap_copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
			       unsigned flags)
{
	if (!t_on_worker)
		return __real_copy_file_range(in, in_off, out, out_off, n, flags);
	off64_t io = in_off != nullptr ? *in_off : 0, oo = out_off != nullptr ? *out_off : 0;
	ssize_t rc = windowed([&] {
		return __real_copy_file_range(in, in_off != nullptr ? &io : nullptr, out,
					      out_off != nullptr ? &oo : nullptr, n, flags);
	});
	if (in_off != nullptr)
		*in_off = io;
	if (out_off != nullptr)
		*out_off = oo;
	return rc;
}

int __wrap_fsync(int fd)
{
	return t_on_worker ? windowed([&] { return __real_fsync(fd); }) : __real_fsync(fd);
}

int __wrap_ftruncate(int fd, off_t len)
{
	return t_on_worker ? windowed([&] { return __real_ftruncate(fd, len); }) : __real_ftruncate(fd, len);
}

off_t __wrap_lseek(int fd, off_t off, int whence)
{
	return t_on_worker ? windowed([&] { return __real_lseek(fd, off, whence); })
			   : __real_lseek(fd, off, whence);
}

int __wrap_flock(int fd, int op)
{
	return t_on_worker ? windowed([&] { return __real_flock(fd, op); }) : __real_flock(fd, op);
}

int __wrap_fchmod(int fd, mode_t mode)
{
	return t_on_worker ? windowed([&] { return __real_fchmod(fd, mode); }) : __real_fchmod(fd, mode);
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid)
{
	return t_on_worker ? windowed([&] { return __real_fchown(fd, uid, gid); })
			   : __real_fchown(fd, uid, gid);
}

int __wrap_futimens(int fd, const struct timespec *times)
{
	if (!t_on_worker)
		return __real_futimens(fd, times);
	struct timespec t[2];
	if (times != nullptr)
		memcpy(t, times, sizeof(t));
	return windowed([&] { return __real_futimens(fd, times != nullptr ? t : nullptr); });
}

int __wrap_fstat(int fd, struct stat *sb)
{
	if (!t_on_worker)
		return __real_fstat(fd, sb);
	struct stat out;
	int rc = windowed([&] { return __real_fstat(fd, &out); });
	if (rc == 0)
		*sb = out;
	return rc;
}

// --- paths ---

int __wrap_fstatat(int dirfd, const char *path, struct stat *sb, int flags)
{
	if (!t_on_worker)
		return __real_fstatat(dirfd, path, sb, flags);
	return copying<int>([&] {
		Text p(path);
		struct stat out;
		int rc = windowed([&] { return __real_fstatat(dirfd, p.get(), &out, flags); });
		if (rc == 0)
			*sb = out;
		return rc;
	});
}

int __wrap_stat(const char *path, struct stat *sb)
{
	if (!t_on_worker)
		return __real_stat(path, sb);
	return __wrap_fstatat(AT_FDCWD, path, sb, 0);
}

int __wrap_lstat(const char *path, struct stat *sb)
{
	if (!t_on_worker)
		return __real_lstat(path, sb);
	return __wrap_fstatat(AT_FDCWD, path, sb, AT_SYMLINK_NOFOLLOW);
}

int __wrap_statvfs(const char *path, struct statvfs *out)
{
	if (!t_on_worker)
		return __real_statvfs(path, out);
	return copying<int>([&] {
		Text p(path);
		struct statvfs v;
		int rc = windowed([&] { return __real_statvfs(p.get(), &v); });
		if (rc == 0)
			*out = v;
		return rc;
	});
}

int __wrap_faccessat(int dirfd, const char *path, int mode, int flags)
{
	if (!t_on_worker)
		return __real_faccessat(dirfd, path, mode, flags);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_faccessat(dirfd, p.get(), mode, flags); });
	});
}

int __wrap_chmod(const char *path, mode_t mode)
{
	if (!t_on_worker)
		return __real_chmod(path, mode);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_chmod(p.get(), mode); });
	});
}

int __wrap_fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
	if (!t_on_worker)
		return __real_fchmodat(dirfd, path, mode, flags);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_fchmodat(dirfd, p.get(), mode, flags); });
	});
}

int __wrap_chown(const char *path, uid_t uid, gid_t gid)
{
	if (!t_on_worker)
		return __real_chown(path, uid, gid);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_chown(p.get(), uid, gid); });
	});
}

int __wrap_fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags)
{
	if (!t_on_worker)
		return __real_fchownat(dirfd, path, uid, gid, flags);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_fchownat(dirfd, p.get(), uid, gid, flags); });
	});
}

int __wrap_utimensat(int dirfd, const char *path, const struct timespec *times, int flags)
{
	if (!t_on_worker)
		return __real_utimensat(dirfd, path, times, flags);
	return copying<int>([&] {
		Text p(path);
		struct timespec t[2];
		if (times != nullptr)
			memcpy(t, times, sizeof(t));
		return windowed(
			[&] { return __real_utimensat(dirfd, p.get(), times != nullptr ? t : nullptr, flags); });
	});
}

int __wrap_mkdirat(int dirfd, const char *path, mode_t mode)
{
	if (!t_on_worker)
		return __real_mkdirat(dirfd, path, mode);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_mkdirat(dirfd, p.get(), mode); });
	});
}

int __wrap_mknodat(int dirfd, const char *path, mode_t mode, dev_t dev)
{
	if (!t_on_worker)
		return __real_mknodat(dirfd, path, mode, dev);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_mknodat(dirfd, p.get(), mode, dev); });
	});
}

int __wrap_unlinkat(int dirfd, const char *path, int flags)
{
	if (!t_on_worker)
		return __real_unlinkat(dirfd, path, flags);
	return copying<int>([&] {
		Text p(path);
		return windowed([&] { return __real_unlinkat(dirfd, p.get(), flags); });
	});
}

int __wrap_symlinkat(const char *target, int dirfd, const char *path)
{
	if (!t_on_worker)
		return __real_symlinkat(target, dirfd, path);
	return copying<int>([&] {
		Text t(target), p(path);
		return windowed([&] { return __real_symlinkat(t.get(), dirfd, p.get()); });
	});
}

int __wrap_linkat(int olddir, const char *oldpath, int newdir, const char *newpath, int flags)
{
	if (!t_on_worker)
		return __real_linkat(olddir, oldpath, newdir, newpath, flags);
	return copying<int>([&] {
		Text o(oldpath), n(newpath);
		return windowed([&] { return __real_linkat(olddir, o.get(), newdir, n.get(), flags); });
	});
}

int __wrap_renameat(int olddir, const char *oldpath, int newdir, const char *newpath)
{
	if (!t_on_worker)
		return __real_renameat(olddir, oldpath, newdir, newpath);
	return copying<int>([&] {
		Text o(oldpath), n(newpath);
		return windowed([&] { return __real_renameat(olddir, o.get(), newdir, n.get()); });
	});
}

int __wrap_renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned flags)
{
	if (!t_on_worker)
		return __real_renameat2(olddir, oldpath, newdir, newpath, flags);
	return copying<int>([&] {
		Text o(oldpath), n(newpath);
		return windowed([&] { return __real_renameat2(olddir, o.get(), newdir, n.get(), flags); });
	});
}

ssize_t __wrap_readlink(const char *path, char *buf, size_t n)
{
	if (!t_on_worker)
		return __real_readlink(path, buf, n);
	return copying<ssize_t>([&] {
		Text p(path);
		OutBuf out(buf, n);
		ssize_t rc = windowed([&] { return __real_readlink(p.get(), out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

ssize_t __wrap_readlinkat(int dirfd, const char *path, char *buf, size_t n)
{
	if (!t_on_worker)
		return __real_readlinkat(dirfd, path, buf, n);
	return copying<ssize_t>([&] {
		Text p(path);
		OutBuf out(buf, n);
		ssize_t rc = windowed([&] { return __real_readlinkat(dirfd, p.get(), out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

char *__wrap_realpath(const char *path, char *resolved)
{
	if (!t_on_worker)
		return __real_realpath(path, resolved);
	try {
		Text p(path);
		// Allocated by the call: the worker's own until it is handed out.
		char *found = windowed([&] { return __real_realpath(p.get(), nullptr); });
		if (found == nullptr || resolved == nullptr)
			return found;
		size_t len = strnlen(found, PATH_MAX - 1);
		memcpy(resolved, found, len);
		resolved[len] = '\0';
		free(found);
		return resolved;
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return nullptr;
	}
}

// --- extended attributes ---

ssize_t __wrap_getxattr(const char *path, const char *name, void *value, size_t n)
{
	return path_getxattr(__real_getxattr, path, name, value, n);
}

ssize_t __wrap_lgetxattr(const char *path, const char *name, void *value, size_t n)
{
	return path_getxattr(__real_lgetxattr, path, name, value, n);
}

ssize_t __wrap_fgetxattr(int fd, const char *name, void *value, size_t n)
{
	if (!t_on_worker)
		return __real_fgetxattr(fd, name, value, n);
	return copying<ssize_t>([&] {
		Text a(name);
		OutBuf out(value, n);
		ssize_t rc = windowed([&] { return __real_fgetxattr(fd, a.get(), out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

ssize_t __wrap_listxattr(const char *path, char *list, size_t n)
{
	return path_listxattr(__real_listxattr, path, list, n);
}

ssize_t __wrap_llistxattr(const char *path, char *list, size_t n)
{
	return path_listxattr(__real_llistxattr, path, list, n);
}

ssize_t __wrap_flistxattr(int fd, char *list, size_t n)
{
	if (!t_on_worker)
		return __real_flistxattr(fd, list, n);
	return copying<ssize_t>([&] {
		OutBuf out(list, n);
		ssize_t rc = windowed([&] { return __real_flistxattr(fd, out.get(), out.size()); });
		out.copy_out(rc);
		return rc;
	});
}

int __wrap_setxattr(const char *path, const char *name, const void *value, size_t n, int flags)
{
	return path_setxattr(__real_setxattr, path, name, value, n, flags);
}

int __wrap_lsetxattr(const char *path, const char *name, const void *value, size_t n, int flags)
{
	return path_setxattr(__real_lsetxattr, path, name, value, n, flags);
}

int __wrap_fsetxattr(int fd, const char *name, const void *value, size_t n, int flags)
{
	if (!t_on_worker)
		return __real_fsetxattr(fd, name, value, n, flags);
	return copying<int>([&] {
		Text a(name);
		std::string v(static_cast<const char *>(value), value != nullptr ? n : 0);
		return windowed([&] { return __real_fsetxattr(fd, a.get(), v.data(), n, flags); });
	});
}

int __wrap_removexattr(const char *path, const char *name)
{
	if (!t_on_worker)
		return __real_removexattr(path, name);
	return copying<int>([&] {
		Text p(path), a(name);
		return windowed([&] { return __real_removexattr(p.get(), a.get()); });
	});
}

int __wrap_fremovexattr(int fd, const char *name)
{
	if (!t_on_worker)
		return __real_fremovexattr(fd, name);
	return copying<int>([&] {
		Text a(name);
		return windowed([&] { return __real_fremovexattr(fd, a.get()); });
	});
}

// --- syscall(), by number ---

// struct xattr_args of <linux/xattr.h>, which older headers lack.
struct WrapXattrArgs {
	uint64_t value;
	uint32_t size;
	uint32_t flags;
};

long __wrap_syscall(long nr, ...)
{
	va_list ap;
	va_start(ap, nr);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	if (!t_on_worker)
		return __real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
	switch (nr) {
	case SYS_openat2: // dirfd, path, how, size
		return copying<long>([&] {
			Text p(reinterpret_cast<const char *>(a[1]));
			std::string how(reinterpret_cast<const char *>(a[2]), static_cast<size_t>(a[3]));
			return windowed_fd(
				[&] { return __real_syscall(nr, a[0], p.get(), how.data(), a[3]); });
		});
	case SYS_getdents64: // fd, buffer, size
		return copying<long>([&] {
			OutBuf out(reinterpret_cast<void *>(a[1]), static_cast<size_t>(a[2]));
			long rc = windowed([&] { return __real_syscall(nr, a[0], out.get(), out.size()); });
			out.copy_out(rc);
			return rc;
		});
	case SYS_getxattrat: // dirfd, path, at flags, name, args, args size
		return copying<long>([&] {
			Text p(reinterpret_cast<const char *>(a[1])), name(reinterpret_cast<const char *>(a[3]));
			WrapXattrArgs args{};
			memcpy(&args, reinterpret_cast<const void *>(a[4]),
			       std::min(sizeof(args), static_cast<size_t>(a[5])));
			void *dst = reinterpret_cast<void *>(static_cast<uintptr_t>(args.value));
			OutBuf out(dst, args.size);
			args.value = reinterpret_cast<uintptr_t>(out.get());
			args.size = static_cast<uint32_t>(out.size());
			long rc = windowed([&] {
				return __real_syscall(nr, a[0], p.get(), a[2], name.get(), &args, sizeof(args));
			});
			out.copy_out(rc);
			return rc;
		});
	case SYS_quotactl_fd: { // fd, cmd, id, address
		struct if_dqblk dq {};
		long rc = windowed([&] { return __real_syscall(nr, a[0], a[1], a[2], &dq); });
		if (rc == 0 && a[3] != 0)
			memcpy(reinterpret_cast<void *>(a[3]), &dq, sizeof(dq));
		return rc;
	}
	default: // identity and capabilities: the thread's own, answered at once
		return __real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
	}
}

#pragma GCC visibility pop

} // extern "C"
