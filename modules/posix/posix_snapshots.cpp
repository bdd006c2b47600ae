// Local snapshot emulation, for trying the layers above without a CephFS
// cluster. Switched on per share by "posix:emulate snapshots = yes"; the
// snapshot directory's name is the share's "ceph:snapdir" (".snap").
//
// Layout on disk, for a directory DIR of the share:
//
//   DIR/<snapdir>/               an ordinary directory, made by the first
//                                snapshot with DIR's owner, mode and ACL (and
//                                kept in step with DIR's owner and mode);
//                                hidden from DIR's listing
//   DIR/<snapdir>/NAME/          snapshot NAME: a copy of DIR's tree taken by
//                                mkdir of this path, without any snapshot
//                                directories, keeping modes, owners (as root),
//                                times, symlinks, special files and extended
//                                attributes (ACLs among them)
//   "user.ceph.snap.btime" on DIR/<snapdir>/NAME
//                                the birth time, "SECONDS.NNNNNNNNN", read back
//                                through the layer as "ceph.snap.btime"
//   DIR/<snapdir>/.kolvar-new-R, .kolvar-old-R
//                                work in progress (R random): a copy being
//                                made, or a snapshot being removed. No listing
//                                shows these names; one left by a process that
//                                died is removed by the next snapshot taken or
//                                removed in DIR.
//
// Nothing else is stored. As on CephFS, DIR/<snapdir> also lists, for every
// ancestor A of DIR up to the share root and every snapshot NAME of A whose
// copy holds DIR, an entry "_NAME_INODE" (INODE: A's inode number in decimal).
// Such entries are resolved by rewriting the path to
// A/<snapdir>/NAME/<DIR relative to A>, and share that snapshot's birth time.
//
// Every change below a snapshot directory fails with EROFS, except mkdir and
// rmdir of DIR/<snapdir>/NAME, which take and remove a snapshot. Both need
// write and search permission on DIR; the work itself is done with the
// process's identity, so that owners and modes can be kept, and therefore
// only on descriptors: DIR is held, its snapshot directory is opened from it
// without following a link (a link there is refused), and the trees are
// copied and removed by posix_tree.cpp. A snapshot appears complete, birth
// time written, in one rename, and disappears in one rename before its tree
// is removed.
#define DBGC_CLASS DBGC_VFS

#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <kolvar/debug.h>

#include "posix_dir_reader.hpp"

namespace kolvar::posix {
namespace {

constexpr int kDirFlags = kWalkDirFlags;
constexpr std::string_view kWorkPrefix = ".kolvar-";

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

// A name a directory entry can have.
bool valid_entry_name(std::string_view name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
	       name.find('\0') == std::string_view::npos;
}

std::string work_name(const char *kind)
{
	unsigned char bytes[8] = {};
	if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
			       static_cast<uint64_t>(ts.tv_sec);
		memcpy(bytes, &mix, sizeof(bytes));
	}
	std::string out = std::string(kWorkPrefix) + kind + "-";
	char hex[3];
	for (unsigned char b : bytes) {
		snprintf(hex, sizeof(hex), "%02x", b);
		out += hex;
	}
	return out;
}

// Takes a lock on fd, trying for about a second: another user who can read
// the directory can hold one too, and must not stall snapshots for good.
bool lock_for_a_while(int fd, int op)
{
	for (int i = 0; i < 200; i++) {
		if (flock(fd, op | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return false;
		const struct timespec pause = {0, 5'000'000};
		nanosleep(&pause, nullptr);
	}
	return false;
}

// The ACL of DIR onto its new snapshot directory.
void copy_acls(int from, int to)
{
	std::vector<char> value;
	for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
		ssize_t n = fgetxattr(from, name, nullptr, 0);
		if (n <= 0)
			continue;
		value.resize(static_cast<size_t>(n));
		n = fgetxattr(from, name, value.data(), value.size());
		if (n > 0)
			(void)fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0);
	}
}

// DIR/<snapdir> opened from dir_fd (DIR, held) without following a link,
// made first when create is set and it is missing, and given DIR's owner
// and mode; with the process's identity. -EIO for a link there, -ENOTDIR
// for another non-directory.
int open_snapdir(const ConnState &st, int dir_fd, bool create, UniqueFd &out)
{
	const char *snapdir = st.snapdir.c_str();
	bool made = false;
	UniqueFd real;
	struct stat ds;
	out.reset(openat(dir_fd, snapdir, kDirFlags));
	if (!out && errno == ENOENT && create) {
		real.reset(openat(dir_fd, ".", kDirFlags));
		if (!real || fstat(real.get(), &ds) != 0)
			return -errno;
		if (mkdirat(dir_fd, snapdir, 0700) == 0) {
			made = true;
			// Making the snapshot directory is no change of DIR to its users.
			const struct timespec times[2] = {ds.st_atim, ds.st_mtim};
			(void)futimens(real.get(), times);
		} else if (errno != EEXIST) {
			return -errno;
		}
		out.reset(openat(dir_fd, snapdir, kDirFlags));
	}
	if (!out) {
		int err = errno;
		struct stat ls;
		if (err == ENOTDIR && fstatat(dir_fd, snapdir, &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISLNK(ls.st_mode)) {
			DBG_DEBUG("refusing the snapshot directory %s: a symbolic link\n", snapdir);
			return -EIO;
		}
		if (err == ENOTDIR || err == ELOOP)
			DBG_DEBUG("refusing the snapshot directory %s: not a directory\n", snapdir);
		return err == ELOOP ? -EIO : -err;
	}
	struct stat ss;
	if (fstat(dir_fd, &ds) != 0 || fstat(out.get(), &ss) != 0)
		return -errno;
	if (made)
		copy_acls(real.get(), out.get());
	if (ss.st_uid != ds.st_uid || ss.st_gid != ds.st_gid)
		(void)fchown(out.get(), ds.st_uid, ds.st_gid);
	if ((ss.st_mode & 07777) != (ds.st_mode & 07777))
		(void)fchmod(out.get(), ds.st_mode & 07777);
	return 0;
}

// Removes the work entries of the snapshot directory snap that no process
// works on any more: one at work holds a lock on its entry, and takes it
// while holding a shared lock on snap, which this scan holds exclusively.
// A lock got on an entry means its work ended; the entry is stale only if
// it still has its work name then (a finished copy has been renamed).
void remove_leftovers(int snap)
{
	if (flock(snap, LOCK_EX | LOCK_NB) != 0)
		return; // work is starting here right now: next time
	std::vector<std::pair<std::string, UniqueFd>> stale;
	(void)for_each_entry(snap, [&](const struct dirent *de) {
		const char *name = de->d_name;
		if (!is_snapshot_work_name(name))
			return 0;
		UniqueFd fd(openat(snap, name, kDirFlags));
		if (!fd) {
			if (errno == ENOTDIR)
				(void)unlinkat(snap, name, 0); // not made by the emulation
			return 0;
		}
		struct stat held, now;
		if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &held) == 0 &&
		    fstatat(snap, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_object(held, now))
			stale.emplace_back(name, std::move(fd));
		return 0;
	});
	(void)flock(snap, LOCK_UN);
	for (auto &[name, fd] : stale) {
		DBG_DEBUG("removing %s, left by a snapshot interrupted before\n", name.c_str());
		if (int rc = remove_tree(snap, name, std::move(fd)))
			DBG_NOTICE("could not remove %s yet: %s\n", name.c_str(), strerror(-rc));
	}
}

// A new work directory in snap, locked against remove_leftovers, owned by
// the process and reachable by no one else.
int start_work(int snap, UniqueFd &out, std::string &name)
{
	bool shared = lock_for_a_while(snap, LOCK_SH);
	name = work_name("new");
	int rc = 0;
	struct stat ws;
	if (mkdirat(snap, name.c_str(), 0700) != 0) {
		rc = -errno;
	} else {
		out.reset(openat(snap, name.c_str(), kDirFlags));
		if (!out || fstat(out.get(), &ws) != 0)
			rc = -errno;
		else if (ws.st_uid != geteuid() || (ws.st_mode & 07777) != 0700)
			rc = -EAGAIN; // not the directory just made
		else if (flock(out.get(), LOCK_EX | LOCK_NB) != 0)
			rc = -errno;
	}
	if (shared)
		(void)flock(snap, LOCK_UN);
	return rc;
}

// Moves the finished copy held at work (named from in snap) to name, never over an existing entry.
int publish(int snap, int work, const std::string &from, const std::string &name)
{
	struct stat held, now;
	if (fstat(work, &held) != 0 || fstatat(snap, from.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	if (!same_object(held, now))
		return -EAGAIN;
	if (renameat2(snap, from.c_str(), snap, name.c_str(), RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return -errno;
	// A file system without RENAME_NOREPLACE: checked, then renamed.
	if (fstatat(snap, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
		return -EEXIST;
	return renameat(snap, from.c_str(), snap, name.c_str()) == 0 ? 0 : -errno;
}

std::string btime_now()
{
	struct timespec born;
	clock_gettime(CLOCK_REALTIME, &born);
	char text[40];
	snprintf(text, sizeof(text), "%lld.%09ld", static_cast<long long>(born.tv_sec), born.tv_nsec);
	return text;
}

} // namespace

bool is_snapshot_work_name(std::string_view entry)
{
	return entry.substr(0, kWorkPrefix.size()) == kWorkPrefix;
}

int open_dir_in_share(const ConnState &st, const std::string &dir, UniqueFd &out)
{
	if (!within(st.root, dir))
		return -EACCES;
	out.reset(st.root_fd ? openat(st.root_fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
			     : open(st.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!out)
		return -errno;
	std::string_view rest(dir);
	rest.remove_prefix(st.root == "/" ? 0 : st.root.size());
	while (!rest.empty()) {
		size_t start = rest.find_first_not_of('/');
		if (start == std::string_view::npos)
			break;
		rest.remove_prefix(start);
		size_t end = std::min(rest.find('/'), rest.size());
		std::string part(rest.substr(0, end));
		rest.remove_prefix(end);
		UniqueFd next(openat(out.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!next)
			return -errno;
		out = std::move(next);
	}
	return 0;
}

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
		UniqueFd fd(a == st.root && st.root_fd ? openat(st.root_fd.get(), st.snapdir.c_str(), kDirFlags)
						       : open(snapdir.c_str(), kDirFlags));
		if (!fd)
			continue;
		struct stat as;
		if (stat(a.c_str(), &as) != 0)
			continue;
		std::string below = a == "/" ? dir : dir.substr(a.size());
		(void)for_each_entry(fd.get(), [&](const struct dirent *found) {
			const char *name = found->d_name;
			if (is_snapshot_work_name(name))
				return 0;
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

void remove_empty_snapdir(const ConnState &st, int dir_fd)
{
	ProcessScope as_process;
	const char *snapdir = st.snapdir.c_str();
	if (unlinkat(dir_fd, snapdir, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY)
		return;
	UniqueFd snap(openat(dir_fd, snapdir, kDirFlags));
	if (!snap)
		return;
	remove_leftovers(snap.get());
	(void)unlinkat(dir_fd, snapdir, AT_REMOVEDIR);
}

int take_snapshot(const ConnState &st, int dir_fd, std::string_view name)
{
	if (!valid_entry_name(name) || name.front() == '_' || is_snapshot_work_name(name))
		return -EINVAL; // "_" names are kept for ancestors' snapshots, ".kolvar-" for work
	if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
		return -errno;
	const std::string btime = btime_now();
	const std::string entry(name);

	ProcessScope as_process;
	UniqueFd src(openat(dir_fd, ".", kDirFlags)), snap;
	if (!src)
		return -errno;
	if (int rc = open_snapdir(st, dir_fd, true, snap))
		return rc;
	remove_leftovers(snap.get());
	struct stat es;
	if (fstatat(snap.get(), entry.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0)
		return -EEXIST;
	if (errno != ENOENT)
		return -errno;

	UniqueFd work;
	std::string work_entry;
	struct stat snap_st;
	int rc = fstat(snap.get(), &snap_st) == 0 ? 0 : -errno;
	if (rc == 0)
		rc = start_work(snap.get(), work, work_entry);
	if (rc == 0)
		rc = copy_tree(src.get(), work.get(), st.snapdir, snap_st);
	if (rc == 0)
		rc = copy_dir_meta(src.get(), work.get(), kBtimeStore, btime);
	if (rc == 0)
		rc = publish(snap.get(), work.get(), work_entry, entry);
	if (rc != 0 && work) {
		if (int r = remove_tree(snap.get(), work_entry, std::move(work)))
			DBG_NOTICE("could not remove %s yet: %s\n", work_entry.c_str(), strerror(-r));
	}
	return rc;
}

int remove_snapshot(const ConnState &st, int dir_fd, std::string_view name)
{
	if (!valid_entry_name(name))
		return -EINVAL;
	if (is_snapshot_work_name(name))
		return -ENOENT; // no snapshot has such a name
	if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
		return -errno;
	const std::string entry(name);

	ProcessScope as_process;
	UniqueFd snap;
	if (int rc = open_snapdir(st, dir_fd, false, snap))
		return rc;
	remove_leftovers(snap.get());
	UniqueFd victim(openat(snap.get(), entry.c_str(), kDirFlags));
	struct stat vs, now;
	if (!victim || fstat(victim.get(), &vs) != 0)
		return -errno;
	(void)lock_for_a_while(victim.get(), LOCK_EX); // so no one takes it for a leftover
	// Out of sight first, so no listing shows a snapshot half removed.
	const std::string old = work_name("old");
	if (renameat2(snap.get(), entry.c_str(), snap.get(), old.c_str(), RENAME_NOREPLACE) != 0 &&
	    (!(errno == EINVAL || errno == ENOSYS) ||
	     renameat(snap.get(), entry.c_str(), snap.get(), old.c_str()) != 0))
		return -errno;
	if (fstatat(snap.get(), old.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_object(now, vs))
		return -EAGAIN; // swapped meanwhile: whatever it is, it is out of sight now
	if (int rc = remove_tree(snap.get(), old, std::move(victim)))
		DBG_NOTICE("snapshot %s removed; its copy goes later: %s\n", entry.c_str(), strerror(-rc));
	return 0;
}

} // namespace kolvar::posix
