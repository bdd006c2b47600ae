// Whether a change lands inside a snapshot, judged by the object reached.
//
// With snapshot emulation a snapshot directory is DIR/<snapdir> on disk, so
// a link in the live tree (x -> .snap/monday/report.txt, d -> .snap/monday,
// sl -> .snap) or ".." can reach a previous version under a path whose text
// names no snapshot directory. A change is therefore judged by the
// directory it acts in: walking up from that held descriptor through ".."
// until the share root, a level whose parent's <snapdir> entry is that very
// directory (same device and inode) is a snapshot directory, and everything
// below it is read-only; the walk ends at the share root (a walk that reaches
// the system's root instead was outside the share, which is not emulated).
// It costs a few calls per level and is made for changes only; reads are
// judged by their text as before. A directory the caller holds and names
// entries in, and a file opened for a change, are judged once while they
// stay open.
#include <climits>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// A look made for the verdict (it reads, never changes): as the user, and
// again as the process where the user may not search a directory on the
// way, e.g. a directory of their own whose mode they are about to mend.
template <typename Look> int as_needed(Look &&look)
{
	int rc = look();
	if (rc < 0 && errno == EACCES) {
		ProcessScope as_process;
		rc = look();
	}
	return rc;
}

// Deeper than any path the system can name.
constexpr int kMaxDepth = PATH_MAX / 2;

// The walk of where_of_dir from the directory open at fd, whose status is child.
int walk_up(const ConnState &st, int fd, struct stat child, Where &out)
{
	// What the nearest snapshot directory makes of fd; it counts only once
	// the walk has met the share root, as the emulation covers the share only.
	Where found = Where::live;
	UniqueFd level;
	int at = fd;
	for (int depth = 0; depth < kMaxDepth; depth++) {
		if (child.st_dev == st.root_dev && child.st_ino == st.root_ino) {
			out = found;
			return 0;
		}
		UniqueFd parent(as_needed([&] { return openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
		struct stat ps;
		if (!parent || fstat(parent.get(), &ps) != 0)
			return -errno; // e.g. a directory removed meanwhile: no verdict, no change
		if (same_object(ps, child)) {
			out = Where::live; // the system's root: outside the share, not emulated
			return 0;
		}
		struct stat snap;
		if (found == Where::live && as_needed([&] {
			    return fstatat(parent.get(), st.snapdir.c_str(), &snap, AT_SYMLINK_NOFOLLOW);
		    }) == 0) {
			if (same_object(snap, child))
				found = depth == 0 ? Where::snapdir : Where::snapshot;
		} else if (found == Where::live && errno != ENOENT) {
			return -errno;
		}
		level = std::move(parent);
		at = level.get();
		child = ps;
	}
	return -ELOOP;
}

// The status of the directory open at fd; 0 or a negated errno.
int dir_status(int fd, struct stat &out)
{
	if (fstat(fd, &out) != 0)
		return -errno;
	return S_ISDIR(out.st_mode) ? 0 : -ENOTDIR;
}

} // namespace

int where_of_dir(const ConnState &st, int fd, Where &out)
{
	struct stat child;
	if (int rc = dir_status(fd, child))
		return rc;
	return walk_up(st, fd, child, out);
}

namespace {

// The verdict of a base descriptor, the directory a caller holds and names
// entries in (filling it, a restore makes every change there): walked once
// while it stays open. Sound because the descriptor keeps what it was
// opened on, every descriptor handed out comes from this layer's open and
// goes through its close (so a number noted is the one judged), and a live
// object lands in a snapshot only by a rename of it or of a directory
// above it into one, or a link made there, which this layer refuses, as it
// refuses giving any directory the snapshot directory's name. A move on
// disk past the layer is seen once the descriptor is closed.
int where_of_base(const ConnState &st, int fd, Where &out)
{
	mode_t type = 0;
	if (noted_live(st, fd, type) && S_ISDIR(type)) {
		out = Where::live;
		return 0;
	}
	struct stat sb;
	if (int rc = dir_status(fd, sb))
		return rc;
	int rc = walk_up(st, fd, sb, out);
	if (rc == 0 && out == Where::live)
		note_live(st, fd, S_IFDIR);
	return rc;
}

} // namespace

int where_of_object(const ConnState &st, int fd, Where &out, struct stat *seen)
{
	struct stat sb;
	if (fstat(fd, &sb) != 0)
		return -errno;
	if (seen != nullptr)
		*seen = sb;
	if (S_ISDIR(sb.st_mode))
		return where_of_dir(st, fd, out);
	if (sb.st_nlink == 0) {
		out = Where::live; // in no directory any more
		return 0;
	}
	// The directory the object was found in, by the name the kernel keeps
	// for the descriptor; taken only when that name still holds the object.
	for (int tries = 0; tries < 3; tries++) {
		std::string path = fd_path(fd);
		size_t slash = path.rfind('/');
		if (path.empty() || slash == std::string::npos)
			return errno != 0 ? -errno : -ENOENT;
		std::string parent_path = slash == 0 ? std::string("/") : path.substr(0, slash);
		UniqueFd parent(as_needed([&] { return open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
		struct stat found;
		if (parent &&
		    fstatat(parent.get(), path.c_str() + slash + 1, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
		    same_object(found, sb)) {
			Where w;
			if (int rc = where_of_dir(st, parent.get(), w))
				return rc;
			out = w == Where::live ? Where::live : Where::snapshot;
			return 0;
		}
	}
	return -EAGAIN; // renamed while being judged
}

bool is_native_snapdir(const ConnState &st, int fd)
{
	struct stat dir, snap;
	if (fstat(fd, &dir) != 0 || !S_ISDIR(dir.st_mode))
		return false;
	UniqueFd parent(as_needed([&] { return openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
	return parent && as_needed([&] {
		return fstatat(parent.get(), st.snapdir.c_str(), &snap, AT_SYMLINK_NOFOLLOW);
	}) == 0 && same_object(snap, dir);
}

int verdict_of(const ConnState &st, const Target &t, Where &out)
{
	out = t.where;
	if (!t.live() || !st.emulate)
		return 0;
	if (t.on_object)
		return where_of_object(st, t.hold.get(), out);
	if (t.dirfd == AT_FDCWD)
		return -EACCES; // nothing held to judge: no change
	// The caller's own directory (not one the resolver opened on the way)
	// keeps its verdict while it is open.
	bool base = t.dirfd != t.hold.get() && t.dirfd != t.dir_hold.get();
	Where w;
	if (int rc = base ? where_of_base(st, t.dirfd, w) : where_of_dir(st, t.dirfd, w))
		return rc;
	// A name in a snapshot directory is a snapshot; below one, part of one.
	out = w == Where::live ? Where::live : Where::snapshot;
	return 0;
}

void note_live(const ConnState &st, int fd, mode_t type)
{
	st.live_fds[fd] = type;
}

bool noted_live(const ConnState &st, int fd, mode_t &type)
{
	auto found = st.live_fds.find(fd);
	if (found == st.live_fds.end())
		return false;
	type = found->second;
	return true;
}

void forget_live(ConnState &st, int fd)
{
	if (fd < 0)
		st.live_fds.clear();
	else
		st.live_fds.erase(fd);
}

void as_snapdir_status(struct stat &snap, const struct stat &dir)
{
	snap.st_uid = dir.st_uid;
	snap.st_gid = dir.st_gid;
	snap.st_mode = (snap.st_mode & S_IFMT) | (dir.st_mode & 07777);
}

int snapdir_status(const Target &t, struct stat &out)
{
	// Statuses read by the check of the connection's hold are fresh.
	struct stat ds = t.dir_st;
	if (!t.statuses && fstat(t.dir_fd(), &ds) != 0)
		return -1;
	if (t.missing) {
		out = ds;
		return 0;
	}
	if (t.snap_status)
		out = t.snap_st;
	else if (fstat(t.snapdir_fd(), &out) != 0)
		return -1;
	as_snapdir_status(out, ds);
	return 0;
}

} // namespace kolvar::posix

namespace kolvar::posix {

int fd_status(const ConnState *st, int fd, struct stat &out)
{
	if (::fstat(fd, &out) != 0)
		return -1;
	if (st == nullptr || !st->emulate)
		return 0;
	// A snapshot directory on disk shows its directory's owner and permissions.
	auto found = st->snap_fds.find(fd);
	struct stat ds;
	if (found != st->snap_fds.end() && found->second.snapdir && !found->second.missing &&
	    fstatat(fd, "..", &ds, 0) == 0)
		as_snapdir_status(out, ds);
	return 0;
}

} // namespace kolvar::posix
