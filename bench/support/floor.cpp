#include "floor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

bool is_dot(const char *name)
{
	return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A path buffer holding a fixed prefix, to which entry names are appended
// without allocating.
class EntryPath {
public:
	explicit EntryPath(const std::string &prefix) : len_(prefix.size())
	{
		std::memcpy(buf_, prefix.data(), len_);
	}
	const char *with(const char *name)
	{
		std::strncpy(buf_ + len_, name, sizeof(buf_) - len_ - 1);
		return buf_;
	}

private:
	char buf_[4097] = {};
	size_t len_;
};

// The whole seconds of a birth-time attribute, or -1.
long long read_secs(const char *path, const std::string &xattr)
{
	char buf[33];
	ssize_t n = getxattr(path, xattr.c_str(), buf, sizeof(buf));
	if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf)))
		return -1;
	buf[n] = '\0';
	return std::strtoll(buf, nullptr, 10);
}

#ifndef SYS_getxattrat
#define SYS_getxattrat 464 // Linux 6.13
#endif

// struct xattr_args of <linux/xattr.h>, which older headers lack.
struct XattrArgs {
	uint64_t value;
	uint32_t size;
	uint32_t flags;
};

// The whole seconds of the birth-time attribute of entry name of the
// snapshot directory snaps (open at dirfd), or -1: getxattrat where the
// kernel has it, else by the absolute path.
long long read_secs_at(const FloorFs &fs, int dirfd, const std::string &snaps, const char *name)
{
	static bool no_getxattrat = false;
	const std::string &xattr = fs.xattr;
	if (no_getxattrat)
		return read_secs((fs.root_abs + "/" + snaps + "/" + name).c_str(), xattr);
	char buf[33];
	XattrArgs args {reinterpret_cast<uintptr_t>(buf), sizeof(buf), 0};
	long n = syscall(SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, xattr.c_str(), &args,
			 sizeof(args));
	if (n < 0 && errno == ENOSYS) {
		no_getxattrat = true;
		return read_secs((fs.root_abs + "/" + snaps + "/" + name).c_str(), xattr);
	}
	if (n <= 0 || n >= static_cast<long>(sizeof(buf)))
		return -1;
	buf[n] = '\0';
	return std::strtoll(buf, nullptr, 10);
}

// struct linux_dirent64, as getdents64 fills its buffer.
struct RawDirent {
	uint64_t ino;
	int64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

// Calls fn(name) for the entries of the directory open at fd but "." and
// "..", by raw getdents64, until fn returns true. 1 when it did, 0 at the
// end, -1 on failure.
template <typename Fn> int scan_raw(int fd, Fn &&fn)
{
	alignas(8) char buf[32768];
	for (;;) {
		long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		if (n <= 0)
			return n < 0 ? -1 : 0;
		for (long pos = 0; pos < n;) {
			auto *de = reinterpret_cast<const RawDirent *>(buf + pos);
			pos += de->reclen;
			if (!is_dot(de->name) && fn(de->name))
				return 1;
		}
	}
}

// A stream over the directory at path (relative to the root), or NULL.
DIR *open_listing(const FloorFs &fs, const std::string &path)
{
	int fd = openat(fs.root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	DIR *d = fdopendir(fd);
	if (d == nullptr)
		close(fd);
	return d;
}

// The final call on path relative to base.
int final_call(int base, const char *path, Final final)
{
	switch (final) {
	case Final::stat: {
		struct stat st;
		return fstatat(base, path, &st, 0);
	}
	case Final::open_read: {
		int fd = openat(base, path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		char buf[4096];
		ssize_t n = pread(fd, buf, sizeof(buf), 0);
		close(fd);
		return n < 0 ? -1 : 0;
	}
	case Final::open_dir: {
		int fd = openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		close(fd);
		return 0;
	}
	}
	return -1;
}

// The stat of a file's own snapshot directory, which a file has not.
bool has_own_snapdir(const FloorFs &fs, const std::string &dir, const std::string &file)
{
	struct stat st;
	std::string own = dir + "/" + file + "/" + fs.snapdir;
	return fstatat(fs.root_fd, own.c_str(), &st, 0) == 0;
}

} // namespace

int floor_dirent_lookup(const FloorFs &fs, const std::string &dir, const std::string &file,
			long long secs, Final final)
{
	if (!file.empty() && has_own_snapdir(fs, dir, file))
		return -1;
	std::string snaps = dir + "/" + fs.snapdir;
	struct stat st;
	if (fstatat(fs.root_fd, snaps.c_str(), &st, 0) != 0)
		return -1;
	DIR *d = open_listing(fs, snaps);
	if (d == nullptr)
		return -1;
	EntryPath entry(fs.root_abs + "/" + snaps + "/");
	std::string found;
	while (struct dirent *de = readdir(d)) {
		if (is_dot(de->d_name))
			continue;
		if (read_secs(entry.with(de->d_name), fs.xattr) == secs) {
			found = de->d_name;
			break;
		}
	}
	closedir(d);
	if (found.empty())
		return -1;
	std::string target = snaps + "/" + found;
	if (!file.empty())
		target += "/" + file;
	return final_call(fs.root_fd, target.c_str(), final);
}

long floor_dirent_enum(const FloorFs &fs, const std::string &dir, bool labels)
{
	std::string snaps = dir + "/" + fs.snapdir;
	DIR *d = open_listing(fs, snaps);
	if (d == nullptr)
		return -1;
	EntryPath entry(fs.root_abs + "/" + snaps + "/");
	long count = 0;
	while (struct dirent *de = readdir(d)) {
		if (is_dot(de->d_name))
			continue;
		if (labels && read_secs(entry.with(de->d_name), fs.xattr) < 0) {
			count = -1;
			break;
		}
		count++;
	}
	closedir(d);
	return count;
}

int floor_lookup(const FloorFs &fs, const std::string &dir, const std::string &file,
		 long long secs, Final final)
{
	if (!file.empty() && has_own_snapdir(fs, dir, file))
		return -1;
	std::string snaps = dir + "/" + fs.snapdir;
	int fd = openat(fs.root_fd, snaps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char target[4097];
	int found = scan_raw(fd, [&](const char *name) {
		if (read_secs_at(fs, fd, snaps, name) != secs)
			return false;
		std::strncpy(target, name, sizeof(target) - 1);
		target[sizeof(target) - 1] = '\0';
		return true;
	});
	int rc = -1;
	if (found == 1) {
		std::string rest = file.empty() ? std::string(target) : std::string(target) + "/" + file;
		rc = final_call(fd, rest.c_str(), final);
	}
	close(fd);
	return rc;
}

long floor_enum(const FloorFs &fs, const std::string &dir, bool labels)
{
	std::string snaps = dir + "/" + fs.snapdir;
	int fd = openat(fs.root_fd, snaps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	long count = 0;
	bool failed = false;
	if (scan_raw(fd, [&](const char *name) {
		    if (labels && read_secs_at(fs, fd, snaps, name) < 0) {
			    failed = true;
			    return true;
		    }
		    count++;
		    return false;
	    }) < 0)
		failed = true;
	close(fd);
	return failed ? -1 : count;
}

} // namespace bench
