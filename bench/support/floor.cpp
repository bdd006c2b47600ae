#include "floor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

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

int final_call(const FloorFs &fs, const std::string &path, Final final)
{
	switch (final) {
	case Final::stat: {
		struct stat st;
		return fstatat(fs.root_fd, path.c_str(), &st, 0);
	}
	case Final::open_read: {
		int fd = openat(fs.root_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		char buf[4096];
		ssize_t n = pread(fd, buf, sizeof(buf), 0);
		close(fd);
		return n < 0 ? -1 : 0;
	}
	case Final::open_dir: {
		int fd = openat(fs.root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		close(fd);
		return 0;
	}
	}
	return -1;
}

// Whether dir/file (file empty: none) has a snapshot directory of its own,
// which a file has not.
bool has_own_snapdir(const FloorFs &fs, const std::string &dir, const std::string &file)
{
	if (file.empty())
		return false;
	struct stat st;
	std::string own = dir + "/" + file + "/" + fs.snapdir;
	return fstatat(fs.root_fd, own.c_str(), &st, 0) == 0;
}

// The final call on file (empty: the directory itself) in the snapshot
// found in snaps; -1 when none was found.
int final_in_snapshot(const FloorFs &fs, const std::string &snaps, const std::string &found,
		      const std::string &file, Final final)
{
	if (found.empty())
		return -1;
	std::string target = snaps + "/" + found;
	if (!file.empty())
		target += "/" + file;
	return final_call(fs, target, final);
}

// fn(name) for each entry of the directory at path (relative to the root)
// but "." and "..", read with getdents64, while fn returns true. False when
// a call failed; true when fn stopped or the listing ended.
template <typename Fn> bool each_raw_entry(const FloorFs &fs, const std::string &path, Fn &&fn)
{
	int fd = openat(fs.root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	alignas(8) char buf[32768];
	bool ok = true, more = true;
	while (more) {
		long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		if (n <= 0) {
			ok = n == 0;
			break;
		}
		for (long at = 0; at < n && more;) {
			auto *de = reinterpret_cast<struct dirent64 *>(buf + at);
			at += de->d_reclen;
			if (!is_dot(de->d_name))
				more = fn(de->d_name);
		}
	}
	close(fd);
	return ok;
}

} // namespace

int floor_lookup_minimal(const FloorFs &fs, const std::string &dir, const std::string &file,
			 long long secs, Final final)
{
	if (has_own_snapdir(fs, dir, file))
		return -1;
	std::string snaps = dir + "/" + fs.snapdir;
	EntryPath entry(fs.root_abs + "/" + snaps + "/");
	std::string found;
	each_raw_entry(fs, snaps, [&](const char *name) {
		if (read_secs(entry.with(name), fs.xattr) != secs)
			return true;
		found = name;
		return false;
	});
	return final_in_snapshot(fs, snaps, found, file, final);
}

long floor_enum_minimal(const FloorFs &fs, const std::string &dir, bool labels)
{
	std::string snaps = dir + "/" + fs.snapdir;
	EntryPath entry(fs.root_abs + "/" + snaps + "/");
	long count = 0;
	bool ok = each_raw_entry(fs, snaps, [&](const char *name) {
		if (labels && read_secs(entry.with(name), fs.xattr) < 0) {
			count = -1;
			return false;
		}
		count++;
		return true;
	});
	return ok ? count : -1;
}

int floor_lookup(const FloorFs &fs, const std::string &dir, const std::string &file,
		 long long secs, Final final)
{
	if (has_own_snapdir(fs, dir, file))
		return -1;
	struct stat st;
	std::string snaps = dir + "/" + fs.snapdir;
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
	return final_in_snapshot(fs, snaps, found, file, final);
}

long floor_enum(const FloorFs &fs, const std::string &dir, bool labels)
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

} // namespace bench
