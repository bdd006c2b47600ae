// Copying and removing whole directory trees by descriptors, for the
// snapshot emulation, which does both with the process's identity in
// directories a user may change at the same time.
//
// Every entry is reached from a held directory descriptor by a name opened
// without following links, and every change is made on a descriptor or by
// name relative to a held directory, so a link or a name swapped in between
// never takes a walk out of its tree. A walk holds a bounded number of
// descriptors however deep the tree: it lets go of directories far above
// the one it works in and, coming back up, reopens them by name from the
// nearest ancestor it still holds, checking each is still the directory it
// left (device and inode); -EAGAIN when one is not.
//
// The copy reads each entry's status on a descriptor opened for its path
// only, and opens regular files and directories for reading through that
// descriptor, so a name swapped for a FIFO or a device after it was listed
// is never opened: special files are made anew as what they are. Regular
// files are copied region by region (SEEK_DATA/SEEK_HOLE), so holes stay
// holes; a file with several names in the tree is copied once and linked.
// The copy stays on the file system it starts on.
#define DBGC_CLASS DBGC_VFS

#include <sys/file.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <kolvar/debug.h>

#include "posix_dir_reader.hpp"

namespace kolvar::posix {
namespace {

// Directories a walk keeps open below its root; more are reopened by name.
constexpr size_t kHeldLevels = 16;

constexpr int kDirFlags = kWalkDirFlags;

// The chain of directories from a walk's root down to where it works. The
// root stays open; of the levels below, only the deepest kHeldLevels do.
class DirChain {
public:
	explicit DirChain(UniqueFd root, const struct stat &st)
	{
		levels_.push_back(Level{std::string(), st.st_dev, st.st_ino, std::move(root)});
	}

	// Goes down into name, open at fd with status st.
	void push(std::string name, UniqueFd fd, const struct stat &st)
	{
		levels_.push_back(Level{std::move(name), st.st_dev, st.st_ino, std::move(fd)});
		let_go_above(levels_.size() - 1);
	}

	void pop() { levels_.pop_back(); }

	// The descriptor of the deepest level, reopened when it was let go; a negated errno on failure.
	int top()
	{
		size_t last = levels_.size() - 1;
		if (levels_[last].fd)
			return levels_[last].fd.get();
		size_t held = last;
		while (!levels_[held].fd)
			held--;
		for (size_t k = held + 1; k <= last; k++) {
			UniqueFd fd(openat(levels_[k - 1].fd.get(), levels_[k].name.c_str(), kDirFlags));
			struct stat st;
			if (!fd || fstat(fd.get(), &st) != 0)
				return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? -EAGAIN : -errno;
			if (st.st_dev != levels_[k].dev || st.st_ino != levels_[k].ino)
				return -EAGAIN; // moved while being walked
			levels_[k].fd = std::move(fd);
			let_go_above(k);
		}
		return levels_[last].fd.get();
	}

private:
	struct Level {
		std::string name;
		dev_t dev;
		ino_t ino;
		UniqueFd fd;
	};

	// Closes the level that fell out of the window ending at level k.
	void let_go_above(size_t k)
	{
		if (k > kHeldLevels)
			levels_[k - kHeldLevels].fd.reset();
	}

	std::vector<Level> levels_;
};

struct Entry {
	std::string name;
	unsigned char type; // d_type, DT_UNKNOWN when the file system does not tell
};

// The entries of the directory open at fd but ".", ".." and skip.
int list_entries(int fd, std::string_view skip, std::vector<Entry> &out)
{
	out.clear();
	return for_each_entry(fd, [&](const struct dirent *de) {
		if (skip != de->d_name)
			out.push_back(Entry{de->d_name, de->d_type});
		return 0;
	});
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Errors that mean "this attribute or owner cannot be kept here", not failure.
bool unsupported(int err)
{
	return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EACCES;
}

// One side of an attribute copy: a descriptor, or a path (followed at its
// end only through a /proc magic link, which leads to the node itself).
struct XattrSide {
	int fd = -1;
	std::string path;
	bool follow = false;

	ssize_t list(char *buf, size_t n) const
	{
		if (fd >= 0)
			return flistxattr(fd, buf, n);
		return follow ? listxattr(path.c_str(), buf, n) : llistxattr(path.c_str(), buf, n);
	}
	ssize_t get(const char *name, void *buf, size_t n) const
	{
		if (fd >= 0)
			return fgetxattr(fd, name, buf, n);
		return follow ? getxattr(path.c_str(), name, buf, n)
			      : lgetxattr(path.c_str(), name, buf, n);
	}
	int set(const char *name, const void *value, size_t n) const
	{
		return fd >= 0 ? fsetxattr(fd, name, value, n, 0) : lsetxattr(path.c_str(), name, value, n, 0);
	}
};

// An attribute's whole value; -errno on failure.
ssize_t read_xattr(const XattrSide &side, const char *name, std::vector<char> &value)
{
	for (;;) {
		ssize_t n = side.get(name, nullptr, 0);
		if (n < 0)
			return -errno;
		value.resize(static_cast<size_t>(n));
		n = side.get(name, value.data(), value.size());
		if (n >= 0)
			return n;
		if (errno != ERANGE)
			return -errno;
	}
}

// Every attribute of from onto to but the emulation's own birth time, which
// only a snapshot entry carries and only the emulation writes.
int copy_xattrs(const XattrSide &from, const XattrSide &to)
{
	std::vector<char> names;
	for (;;) {
		ssize_t n = from.list(nullptr, 0);
		if (n < 0)
			return unsupported(errno) ? 0 : -errno;
		names.resize(static_cast<size_t>(n));
		n = from.list(names.data(), names.size());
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
		if (strcmp(name, kBtimeStore) == 0)
			continue;
		ssize_t n = read_xattr(from, name, value);
		if (n < 0) {
			if (n == -ENODATA || unsupported(static_cast<int>(-n)))
				continue;
			return static_cast<int>(n);
		}
		if (to.set(name, value.data(), static_cast<size_t>(n)) != 0 && !unsupported(errno))
			return -errno;
	}
	return 0;
}

// Copies length bytes at offset from sfd to dfd at the same offset; stops early at the end of sfd.
int copy_range(int sfd, int dfd, off_t offset, off_t length)
{
	off_t in = offset, out = offset, end = offset + length;
	bool in_kernel = true;
	std::vector<char> buf;
	while (in < end) {
		size_t want = static_cast<size_t>(std::min<off_t>(end - in, off_t{1} << 30));
		ssize_t n;
		if (in_kernel) {
			n = copy_file_range(sfd, &in, dfd, &out, want, 0);
			if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
				      errno == ENOSYS || errno == EBADF)) {
				in_kernel = false;
				continue;
			}
		} else {
			buf.resize(128 * 1024);
			n = pread(sfd, buf.data(), std::min(want, buf.size()), in);
			for (ssize_t done = 0; n > 0 && done < n;) {
				ssize_t w = pwrite(dfd, buf.data() + done, static_cast<size_t>(n - done), out);
				if (w < 0 && errno == EINTR)
					continue;
				if (w < 0)
					return -errno;
				done += w;
				out += w;
			}
			if (n > 0)
				in += n;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		if (n == 0)
			break; // the file shrank
	}
	return 0;
}

// The data of sfd onto the empty file dfd, its holes left as holes.
int copy_data(int sfd, int dfd)
{
	off_t pos = 0;
	for (;;) {
		off_t data = lseek(sfd, pos, SEEK_DATA);
		if (data < 0 && errno == ENXIO)
			break; // nothing but a hole up to the end
		if (data < 0)
			return -errno;
		off_t hole = lseek(sfd, data, SEEK_HOLE);
		if (hole < 0)
			return -errno;
		if (int rc = copy_range(sfd, dfd, data, hole - data))
			return rc;
		pos = hole;
	}
	off_t size = lseek(sfd, 0, SEEK_END);
	if (size < 0 || ftruncate(dfd, size) != 0)
		return -errno;
	return 0;
}

// Owner, attributes, mode and times of st onto the copy open at dfd, in
// that order: a change of owner clears set-id bits and file capabilities,
// and a read-only mode could refuse the attributes. extra: one more
// attribute (name, value) to set before the mode, or null.
int copy_meta_fd(int sfd, int dfd, const struct stat &st, const std::pair<const char *, std::string> *extra)
{
	if (fchown(dfd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
		return -errno;
	if (int rc = copy_xattrs(XattrSide{sfd, {}}, XattrSide{dfd, {}}))
		return rc;
	if (extra != nullptr &&
	    fsetxattr(dfd, extra->first, extra->second.data(), extra->second.size(), 0) != 0)
		return -errno;
	if (fchmod(dfd, st.st_mode & 07777) != 0)
		return -errno;
	const struct timespec times[2] = {st.st_atim, st.st_mtim};
	if (futimens(dfd, times) != 0)
		return -errno;
	return 0;
}

// The same for a symlink or special file name in the copy's directory ddir,
// which only the copy changes; node: the source, open for its path only.
int copy_meta_name(int node, int ddir, const char *name, const struct stat &st)
{
	if (fchownat(ddir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
		return -errno;
	if (!S_ISLNK(st.st_mode)) {
		if (int rc = copy_xattrs(XattrSide{-1, fd_link(node), true},
					 XattrSide{-1, fd_link(ddir) + "/" + name, false}))
			return rc;
		if (fchmodat(ddir, name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0)
			return -errno;
	}
	const struct timespec times[2] = {st.st_atim, st.st_mtim};
	if (utimensat(ddir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
		return -errno;
	return 0;
}

// node (open for its path only, status st) opened for reading as what it
// is; the descriptor, or -1 with errno set (ESTALE: it is no longer st).
int open_node(int node, int sdir, const char *name, const struct stat &st, int flags)
{
	UniqueFd fd(open(fd_link(node).c_str(), flags | O_NONBLOCK | O_CLOEXEC));
	if (!fd && errno == ENOENT) // no /proc: by name, not following a link
		fd.reset(openat(sdir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	struct stat now;
	if (!fd || fstat(fd.get(), &now) != 0)
		return -1;
	if (!same_object(now, st) || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
		errno = ESTALE;
		return -1;
	}
	return fd.release();
}

// Files of the tree with more than one name, each copied once: the copy
// made for the first name is held and later names are linked to it. At most
// kHeldLinks copies are held at a time; a file beyond them is copied again
// for each of its names.
class LinkedFiles {
public:
	// Gives name in ddir to the copy of st's file, if one is held: 1 when
	// done, 0 when the file is to be copied, or a negated errno.
	int link_copy(const struct stat &st, int ddir, const char *name)
	{
		auto it = held_.find({st.st_dev, st.st_ino});
		if (it == held_.end())
			return 0;
		if (linkat(AT_FDCWD, fd_link(it->second.copy.get()).c_str(), ddir, name, AT_SYMLINK_FOLLOW) != 0) {
			int err = errno;
			held_.erase(it);
			return err == EEXIST ? -err : 0; // EMLINK and the like: a copy of its own
		}
		if (--it->second.left == 0)
			held_.erase(it); // every name seen
		return 1;
	}

	// Notes the copy open at fd of st's file, should other names of it follow.
	void note(const struct stat &st, int fd)
	{
		if (st.st_nlink < 2 || held_.size() >= kHeldLinks)
			return;
		UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
		if (copy)
			held_.emplace(std::make_pair(st.st_dev, st.st_ino), Held{std::move(copy), st.st_nlink - 1});
	}

private:
	static constexpr size_t kHeldLinks = 64;
	struct Held {
		UniqueFd copy;
		nlink_t left;
	};
	std::map<std::pair<dev_t, ino_t>, Held> held_;
};

// A directory entered by the copy: its source and copy, open.
struct Descend {
	UniqueFd src, dst;
	struct stat sst {}, dst_st {};
};

// Copies entry name of sdir into ddir. 1 with down filled for a directory,
// whose entries the caller copies next; 0 when done or skipped; or a negated errno.
int copy_entry(int sdir, int ddir, const char *name, dev_t dev, const struct stat &exclude,
	       LinkedFiles &links, Descend &down)
{
	UniqueFd node(openat(sdir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
	struct stat st;
	if (!node)
		return errno == ENOENT ? 0 : -errno; // gone since it was listed
	if (fstat(node.get(), &st) != 0)
		return -errno;

	if (S_ISDIR(st.st_mode)) {
		if (st.st_dev != dev) {
			DBG_DEBUG("not copying %s: another file system is mounted there\n", name);
			return 0;
		}
		if (same_object(st, exclude)) {
			// Moved into the tree under another name: a copy into itself would never end.
			DBG_DEBUG("not copying %s: it holds the copy\n", name);
			return 0;
		}
		down.src.reset(open_node(node.get(), sdir, name, st, O_RDONLY | O_DIRECTORY));
		if (!down.src) {
			if (errno != ESTALE && errno != ENOENT)
				return -errno;
			DBG_DEBUG("not copying %s: it changed while being copied\n", name);
			return 0;
		}
		if (mkdirat(ddir, name, 0700) != 0)
			return -errno;
		down.dst.reset(openat(ddir, name, kDirFlags));
		if (!down.dst || fstat(down.dst.get(), &down.dst_st) != 0)
			return -errno;
		down.sst = st;
		return 1;
	}
	if (S_ISREG(st.st_mode)) {
		if (int rc = links.link_copy(st, ddir, name))
			return rc < 0 ? rc : 0;
		UniqueFd s(open_node(node.get(), sdir, name, st, O_RDONLY));
		if (!s) {
			if (errno != ESTALE && errno != ENOENT)
				return -errno;
			DBG_DEBUG("not copying %s: it changed while being copied\n", name);
			return 0;
		}
		UniqueFd d(openat(ddir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (!d)
			return -errno;
		if (int rc = copy_data(s.get(), d.get()))
			return rc;
		if (int rc = copy_meta_fd(s.get(), d.get(), st, nullptr))
			return rc;
		links.note(st, d.get());
		return 0;
	}
	if (S_ISLNK(st.st_mode)) {
		std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
		ssize_t n = readlinkat(node.get(), "", target.data(), target.size());
		if (n < 0)
			return -errno;
		if (static_cast<size_t>(n) >= target.size())
			return -EAGAIN; // a link does not change; this is another one
		target.resize(static_cast<size_t>(n));
		if (symlinkat(target.c_str(), ddir, name) != 0)
			return -errno;
		return copy_meta_name(node.get(), ddir, name, st);
	}
	// FIFOs, sockets and devices: made as what they are, never opened.
	if (mknodat(ddir, name, st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0) {
		if (errno != EPERM)
			return -errno;
		DBG_DEBUG("not copying %s: no right to make a special file here\n", name);
		return 0;
	}
	return copy_meta_name(node.get(), ddir, name, st);
}

// A directory whose removal has begun: no one but the process may enter or
// change it any more, and entries can be removed from it even when its
// copied mode was read-only.
void seal(int fd)
{
	(void)fchown(fd, geteuid(), getegid());
	(void)fchmod(fd, 0700);
}

} // namespace

int copy_tree(int src, int dst, std::string_view skip, const struct stat &exclude)
{
	struct stat sst, dst_st;
	UniqueFd s0(openat(src, ".", kDirFlags)), d0(openat(dst, ".", kDirFlags));
	if (!s0 || !d0 || fstat(s0.get(), &sst) != 0 || fstat(d0.get(), &dst_st) != 0)
		return -errno;
	const dev_t dev = sst.st_dev;
	DirChain sc(std::move(s0), sst), dc(std::move(d0), dst_st);
	LinkedFiles links;

	struct Level {
		std::vector<Entry> entries;
		size_t next = 0;
		struct stat st;
	};
	std::vector<Level> todo(1);
	todo.back().st = sst;
	if (int rc = list_entries(src, skip, todo.back().entries))
		return rc;
	while (!todo.empty()) {
		int sfd = sc.top(), dfd = dc.top();
		if (sfd < 0 || dfd < 0)
			return sfd < 0 ? sfd : dfd;
		Level &level = todo.back();
		if (level.next == level.entries.size()) {
			// Done with this directory: its metadata last, since copying into it changes its times.
			if (todo.size() > 1) {
				if (int rc = copy_meta_fd(sfd, dfd, level.st, nullptr))
					return rc;
				sc.pop();
				dc.pop();
			}
			todo.pop_back();
			continue;
		}
		const std::string &name = level.entries[level.next++].name;
		Descend down;
		int rc = copy_entry(sfd, dfd, name.c_str(), dev, exclude, links, down);
		if (rc < 0)
			return rc;
		if (rc == 0)
			continue;
		Level next;
		next.st = down.sst;
		if (int lrc = list_entries(down.src.get(), skip, next.entries))
			return lrc;
		sc.push(name, std::move(down.src), down.sst);
		dc.push(name, std::move(down.dst), down.dst_st);
		todo.push_back(std::move(next));
	}
	return 0;
}

int copy_dir_meta(int src, int dst, const char *extra_name, std::string_view extra_value)
{
	struct stat st;
	if (fstat(src, &st) != 0)
		return -errno;
	std::pair<const char *, std::string> extra{extra_name, std::string(extra_value)};
	return copy_meta_fd(src, dst, st, extra_name != nullptr ? &extra : nullptr);
}

int remove_tree(int parent, const std::string &name, UniqueFd dir)
{
	struct stat root_st;
	if (!dir || fstat(dir.get(), &root_st) != 0)
		return -EBADF;
	seal(dir.get());
	DirChain chain(std::move(dir), root_st);

	struct Level {
		std::vector<Entry> entries;
		size_t next = 0;
	};
	std::vector<Level> todo(1);
	std::vector<std::string> names; // of the levels below the root, for removing each at the end
	if (int rc = list_entries(chain.top(), {}, todo.back().entries))
		return rc;
	while (!todo.empty()) {
		int fd = chain.top();
		if (fd < 0)
			return fd;
		Level &level = todo.back();
		if (level.next == level.entries.size()) {
			todo.pop_back();
			if (todo.empty())
				break;
			chain.pop();
			int up = chain.top();
			if (up < 0)
				return up;
			if (unlinkat(up, names.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
				return -errno;
			names.pop_back();
			continue;
		}
		const Entry &e = level.entries[level.next++];
		// A directory is entered only as itself; anything else is unlinked, a link never followed.
		UniqueFd sub;
		if (e.type == DT_DIR || e.type == DT_UNKNOWN)
			sub.reset(openat(fd, e.name.c_str(), kDirFlags));
		if (!sub) {
			if (errno == ENOENT && (e.type == DT_DIR || e.type == DT_UNKNOWN))
				continue;
			if (unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT)
				continue;
			if (errno != EISDIR)
				return -errno;
			sub.reset(openat(fd, e.name.c_str(), kDirFlags)); // became a directory
			if (!sub && errno == ENOENT)
				continue;
			if (!sub)
				return -errno;
		}
		struct stat st;
		if (fstat(sub.get(), &st) != 0)
			return -errno;
		if (st.st_dev != root_st.st_dev)
			return -EBUSY; // a mount point: not ours to empty
		seal(sub.get());
		Level next;
		if (int rc = list_entries(sub.get(), {}, next.entries))
			return rc;
		names.push_back(e.name);
		chain.push(e.name, std::move(sub), st);
		todo.push_back(std::move(next));
	}
	// The root last, when it still is what was emptied.
	struct stat now;
	if (fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -errno;
	if (!same_object(now, root_st))
		return -EAGAIN;
	return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

} // namespace kolvar::posix
