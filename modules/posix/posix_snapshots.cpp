// Local snapshot emulation, for trying the layers above without a CephFS
// cluster. Switched on per share by "posix:emulate snapshots = yes"; the
// snapshot directory's name is the share's "ceph:snapdir" (".snap").
//
// Layout on disk, for a directory DIR of the share:
//
//   DIR/<snapdir>/               an ordinary directory, made by the first
//                                snapshot with DIR's owner and mode (kept in
//                                step by changes of them through the layer);
//                                hidden from DIR's listing; never made by a read
//   DIR/<snapdir>/NAME/          snapshot NAME: a copy of DIR's tree taken by
//                                mkdir of this path, without any snapshot
//                                directories, keeping modes, owners (as root),
//                                times, symlinks and extended attributes
//   "user.ceph.snap.btime" on DIR/<snapdir>/NAME
//                                the birth time, "SECONDS.NNNNNNNNN", read back
//                                through the layer as "ceph.snap.btime"
//
// Nothing else is stored. As on CephFS, DIR/<snapdir> also lists, for every
// ancestor A of DIR up to the share root and every snapshot NAME of A whose
// copy holds DIR, an entry "_NAME_INODE" (INODE: A's inode number in decimal).
// Such entries are resolved by rewriting the path to
// A/<snapdir>/NAME/<DIR relative to A>, and share that snapshot's birth time.
//
// Every change below a snapshot directory fails with EROFS, except mkdir and
// rmdir of DIR/<snapdir>/NAME, which take and remove a snapshot. Both need
// write and search permission on DIR; the copy itself is made with the
// process's identity so that owners and modes can be kept.
#include <sys/xattr.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// The ancestors of dir within the share, nearest first.
std::vector<std::string> ancestors(const ConnState &st, const std::string &dir)
{
	std::vector<std::string> out;
	if (dir == st.root || !within(st.root, dir))
		return out;
	std::string a = dir;
	while (a != st.root && a != "/") {
		size_t slash = a.rfind('/');
		a = slash == 0 ? std::string("/") : a.substr(0, slash);
		out.push_back(a);
	}
	return out;
}

int errno_or(int fallback) { return errno != 0 ? -errno : -fallback; }

// Errors that mean "this attribute or owner cannot be kept here", not failure.
bool unsupported(int err)
{
	return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EACCES;
}

int copy_xattrs(int sfd, int dfd)
{
	std::vector<char> names;
	for (;;) {
		ssize_t n = flistxattr(sfd, nullptr, 0);
		if (n < 0)
			return unsupported(errno) ? 0 : -errno;
		names.resize(static_cast<size_t>(n));
		n = flistxattr(sfd, names.data(), names.size());
		if (n >= 0) {
			names.resize(static_cast<size_t>(n));
			break;
		}
		if (errno != ERANGE)
			return -errno;
	}
	std::vector<char> value;
	for (size_t pos = 0; pos < names.size(); pos += strlen(&names[pos]) + 1) {
		const char *name = &names[pos];
		ssize_t n;
		for (;;) {
			n = fgetxattr(sfd, name, nullptr, 0);
			if (n < 0)
				break;
			value.resize(static_cast<size_t>(n));
			n = fgetxattr(sfd, name, value.data(), value.size());
			if (n >= 0 || errno != ERANGE)
				break;
		}
		if (n < 0) {
			if (errno == ENODATA || unsupported(errno))
				continue;
			return -errno;
		}
		if (fsetxattr(dfd, name, value.data(), static_cast<size_t>(n), 0) != 0 &&
		    !unsupported(errno))
			return -errno;
	}
	return 0;
}

// Extended attributes, owner, mode and times of st onto dfd, in that order:
// a change of owner clears set-id bits, and writing changes the times.
int copy_meta(int sfd, int dfd, const struct stat &st)
{
	if (int rc = copy_xattrs(sfd, dfd))
		return rc;
	if (fchown(dfd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
		return -errno;
	if (fchmod(dfd, st.st_mode & 07777) != 0)
		return -errno;
	const struct timespec times[2] = {st.st_atim, st.st_mtim};
	if (futimens(dfd, times) != 0)
		return -errno;
	return 0;
}

int copy_data(int sfd, int dfd)
{
	std::vector<char> buf(128 * 1024);
	for (;;) {
		ssize_t n = read(sfd, buf.data(), buf.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		if (n == 0)
			return 0;
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(dfd, buf.data() + done, static_cast<size_t>(n - done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w < 0)
				return -errno;
			done += w;
		}
	}
}

int copy_entries(int sfd, int dfd, const std::string &skip);

int copy_node(int sdir, const char *name, int ddir, const std::string &skip)
{
	struct stat st;
	if (fstatat(sdir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	const int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

	if (S_ISDIR(st.st_mode)) {
		if (mkdirat(ddir, name, 0700) != 0)
			return -errno;
		UniqueFd s(openat(sdir, name, dir_flags));
		UniqueFd d(openat(ddir, name, dir_flags));
		if (!s || !d)
			return -errno;
		if (int rc = copy_entries(s.get(), d.get(), skip))
			return rc;
		return copy_meta(s.get(), d.get(), st);
	}
	if (S_ISREG(st.st_mode)) {
		UniqueFd s(openat(sdir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
		if (!s)
			return -errno;
		UniqueFd d(openat(ddir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (!d)
			return -errno;
		if (int rc = copy_data(s.get(), d.get()))
			return rc;
		return copy_meta(s.get(), d.get(), st);
	}
	if (S_ISLNK(st.st_mode)) {
		std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
		ssize_t n = readlinkat(sdir, name, target.data(), target.size());
		if (n < 0)
			return -errno;
		if (static_cast<size_t>(n) >= target.size())
			return -EAGAIN; // changed while being copied
		target.resize(static_cast<size_t>(n));
		if (symlinkat(target.c_str(), ddir, name) != 0)
			return -errno;
	} else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		if (mknodat(ddir, name, st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0)
			return errno == EPERM ? 0 : -errno;
		if (fchmodat(ddir, name, st.st_mode & 07777, 0) != 0)
			return -errno;
	} else {
		return 0; // sockets have no contents to keep
	}
	if (fchownat(ddir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
		return -errno;
	const struct timespec times[2] = {st.st_atim, st.st_mtim};
	if (utimensat(ddir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	return 0;
}

// Calls fn(name) for every entry of the directory open at fd but "." and "..".
template <typename Fn> int for_each_entry(int fd, Fn &&fn)
{
	UniqueFd again(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!again)
		return -errno;
	UniqueDir dir(fdopendir(again.get()));
	if (!dir)
		return -errno;
	again.release();
	for (;;) {
		errno = 0;
		struct dirent *de = readdir(dir.get());
		if (de == nullptr)
			return errno != 0 ? -errno : 0;
		if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
			continue;
		if (int rc = fn(de->d_name))
			return rc;
	}
}

int copy_entries(int sfd, int dfd, const std::string &skip)
{
	return for_each_entry(sfd, [&](const char *name) {
		return name == skip ? 0 : copy_node(sfd, name, dfd, skip);
	});
}

// Removes name (below dirfd) and everything under it.
int remove_tree(int dirfd, const char *name)
{
	struct stat st;
	if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	if (!S_ISDIR(st.st_mode))
		return unlinkat(dirfd, name, 0) == 0 ? 0 : -errno;
	{
		UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!fd)
			return -errno;
		(void)fchmod(fd.get(), 0700); // read-only copies must still be emptied
		int rc = for_each_entry(fd.get(), [&](const char *entry) {
			return remove_tree(fd.get(), entry);
		});
		if (rc != 0)
			return rc;
	}
	return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int check_may_change(int dir_fd)
{
	return faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : -errno;
}

// DIR/<snapdir> made when missing, relative to DIR's descriptor, with DIR's
// owner and mode set on the new directory's own descriptor.
int make_snapdir(const ConnState &st, int dir_fd)
{
	if (mkdirat(dir_fd, st.snapdir.c_str(), 0700) != 0)
		return errno == EEXIST ? 0 : -errno;
	UniqueFd snap(openat(dir_fd, st.snapdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	struct stat ds;
	if (!snap || fstat(dir_fd, &ds) != 0)
		return -errno;
	if (fchown(snap.get(), ds.st_uid, ds.st_gid) != 0 && errno != EPERM)
		return -errno;
	if (fchmod(snap.get(), ds.st_mode & 07777) != 0)
		return -errno;
	// Making the snapshot directory is no change of DIR to its users.
	const struct timespec times[2] = {ds.st_atim, ds.st_mtim};
	(void)utimensat(AT_FDCWD, proc_path(dir_fd, "").c_str(), times, 0);
	return 0;
}

} // namespace

bool parse_ancestor_entry(std::string_view entry, std::string &name, ino_t &ino)
{
	if (entry.size() < 4 || entry.front() != '_')
		return false;
	size_t sep = entry.rfind('_');
	if (sep <= 1 || sep + 1 >= entry.size())
		return false;
	std::string_view digits = entry.substr(sep + 1);
	unsigned long long value = 0;
	auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
	if (ec != std::errc() || end != digits.data() + digits.size())
		return false;
	name.assign(entry.substr(1, sep - 1));
	ino = static_cast<ino_t>(value);
	return true;
}

std::string find_ancestor(const ConnState &st, const std::string &dir, ino_t ino)
{
	for (const auto &a : ancestors(st, dir)) {
		struct stat as;
		if (stat(a.c_str(), &as) == 0 && as.st_ino == ino)
			return a;
	}
	return {};
}

std::vector<struct dirent> ancestor_entries(const ConnState &st, const std::string &dir)
{
	std::vector<struct dirent> out;
	int saved = errno;
	for (const auto &a : ancestors(st, dir)) {
		// Most ancestors have no snapshot directory: look for it first.
		std::string snapdir = join_path(a, st.snapdir);
		UniqueFd fd(open(snapdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (!fd)
			continue;
		struct stat as;
		if (stat(a.c_str(), &as) != 0)
			continue;
		std::string below = a == "/" ? dir : dir.substr(a.size());
		(void)for_each_entry(fd.get(), [&](const char *name) {
			struct stat ts;
			std::string target = join_path(snapdir, name) + below;
			std::string entry = "_" + std::string(name) + "_" + std::to_string(as.st_ino);
			struct dirent de {};
			if (lstat(target.c_str(), &ts) != 0 || !S_ISDIR(ts.st_mode) ||
			    entry.size() >= sizeof(de.d_name))
				return 0;
			de.d_ino = ts.st_ino;
			de.d_type = DT_DIR;
			de.d_reclen = sizeof(de);
			memcpy(de.d_name, entry.c_str(), entry.size() + 1);
			out.push_back(de);
			return 0;
		});
	}
	errno = saved;
	return out;
}

int take_snapshot(const ConnState &st, int dir_fd, std::string_view name)
{
	if (name.empty() || name.front() == '_' || is_snapshot_work_name(name))
		return -EINVAL; // such names are kept for ancestors' snapshots and the work
	if (int rc = check_may_change(dir_fd))
		return rc;
	std::string dir = fd_path(dir_fd);
	if (dir.empty())
		return errno_or(EIO);
	struct timespec born;
	clock_gettime(CLOCK_REALTIME, &born);
	char btime[40];
	int len = snprintf(btime, sizeof(btime), "%lld.%09ld", static_cast<long long>(born.tv_sec),
			   born.tv_nsec);

	ProcessScope as_process;
	if (int rc = make_snapdir(st, dir_fd))
		return rc;
	const std::string snap = join_path(join_path(dir, st.snapdir), name);
	if (mkdir(snap.c_str(), 0700) != 0)
		return -errno;
	int rc = 0;
	{
		UniqueFd s(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		UniqueFd d(open(snap.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		struct stat ds;
		if (!s || !d || fstat(s.get(), &ds) != 0)
			rc = errno_or(EIO);
		if (rc == 0)
			rc = copy_entries(s.get(), d.get(), st.snapdir);
		if (rc == 0 && fsetxattr(d.get(), kBtimeStore, btime, static_cast<size_t>(len), 0) != 0)
			rc = -errno;
		if (rc == 0)
			rc = copy_meta(s.get(), d.get(), ds);
	}
	if (rc != 0)
		(void)remove_tree(AT_FDCWD, snap.c_str());
	return rc;
}

int remove_snapshot(const ConnState &st, int dir_fd, std::string_view name)
{
	if (int rc = check_may_change(dir_fd))
		return rc;
	ProcessScope as_process;
	UniqueFd snapdir(openat(dir_fd, st.snapdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!snapdir)
		return -errno;
	const std::string entry(name);
	struct stat ss;
	if (fstatat(snapdir.get(), entry.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	if (!S_ISDIR(ss.st_mode))
		return -ENOTDIR;
	return remove_tree(snapdir.get(), entry.c_str());
}

bool is_snapshot_work_name(std::string_view entry)
{
	return entry.starts_with(".kolvar-");
}

} // namespace kolvar::posix
