// Turning a path record into the path the file system is asked for.
//
// Relative paths start from a directory descriptor (the connection's current
// directory, or the directory record a call names); absolute paths are the
// system's own. Without snapshot emulation a path goes down unchanged. With
// it, the path is made absolute and split at its first component that names
// the snapshot directory, which tells whether it lies in the live tree, is a
// snapshot directory, or lies inside a snapshot (see posix_snapshots.cpp for
// the layout on disk). Reads go by that text; a change is judged again by
// the object it reaches (posix_verdict.cpp), since a link or ".." can lead
// into a snapshot under a path whose text names none.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// Calls fn(part, offset) for every '/'-separated part of path, empty ones too.
template <typename Fn> void for_each_part(std::string_view path, Fn &&fn)
{
	size_t pos = 0;
	while (pos <= path.size()) {
		size_t end = path.find('/', pos);
		if (end == std::string_view::npos)
			end = path.size();
		fn(path.substr(pos, end - pos), pos);
		pos = end + 1;
	}
}

// The components of an absolute path with ".", "" and ".." folded away.
std::vector<std::string> components(std::string_view abs)
{
	std::vector<std::string> out;
	for_each_part(abs, [&](std::string_view part, size_t) {
		if (part == "..") {
			if (!out.empty())
				out.pop_back();
		} else if (!part.empty() && part != ".") {
			out.emplace_back(part);
		}
	});
	return out;
}

template <typename It> std::string join_components(It first, It last)
{
	std::string out;
	for (It it = first; it != last; ++it) {
		out += '/';
		out += *it;
	}
	return out.empty() ? std::string("/") : out;
}

} // namespace

ConnState *state_of(const vfs_handle_struct *handle)
{
	return handle != nullptr ? static_cast<ConnState *>(handle->data) : nullptr;
}

std::string join_path(std::string_view a, std::string_view b)
{
	std::string out(a);
	if (out.empty() || out.back() != '/')
		out += '/';
	out += b;
	return out;
}

bool within(const std::string &root, const std::string &path)
{
	if (root == "/")
		return !path.empty() && path.front() == '/';
	return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
				path[root.size()] == '/');
}

int base_fd(const ConnState &st, const files_struct *dirfsp)
{
	if (dirfsp == nullptr || dirfsp->fd < 0 ||
	    (dirfsp->conn != nullptr && dirfsp == dirfsp->conn->cwd_fsp))
		return st.cwd.get();
	return dirfsp->fd;
}

std::string fd_path(int fd)
{
	char link[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	char buf[PATH_MAX]; // on the stack: a string of PATH_MAX would be zero-filled first
	ssize_t n = readlink(link, buf, sizeof(buf));
	if (n < 0)
		return {};
	if (static_cast<size_t>(n) >= sizeof(buf)) {
		errno = ENAMETOOLONG;
		return {};
	}
	return std::string(buf, static_cast<size_t>(n));
}

std::string proc_path(int dirfd, std::string_view path)
{
	if ((!path.empty() && path.front() == '/') || dirfd == AT_FDCWD)
		return std::string(path);
	std::string out = "/proc/self/fd/" + std::to_string(dirfd);
	if (!path.empty() && path != ".")
		out = join_path(out, path);
	return out;
}

namespace {

// The snapshot-directory split of a path: the real directory DIR that holds
// the first snapshot directory it names, DIR's status, and the components
// after that snapshot directory. dir stays empty when the path names none,
// or when DIR lies outside the share (which the emulation does not cover).
struct Split {
	std::string dir;
	struct stat ds {};
	std::vector<std::string> rest;
	HeldCheck check;  // when DIR came through the connection's hold
	bool dir_unchecked = false; // DIR is the hold's text, left for contain to prove
};

// The name relative to the share root of prefix, the text before a
// snapshot directory in a path with no "..", when that text itself names
// it below the root: absolute and starting at the root, or relative to a
// current directory that is the root. false otherwise.
bool text_below_root(const ConnState &st, int dirfd, bool absolute, std::string_view prefix,
		     std::string &rel)
{
	if (absolute) {
		if (st.root != "/") {
			if (prefix.compare(0, st.root.size(), st.root) != 0 ||
			    (prefix.size() > st.root.size() && prefix[st.root.size()] != '/'))
				return false;
			prefix.remove_prefix(st.root.size());
		}
	} else if (!(dirfd == st.cwd.get() && st.cwd_root)) {
		return false;
	}
	rel.clear();
	for_each_part(prefix, [&](std::string_view part, size_t) {
		if (part.empty() || part == ".")
			return;
		if (!rel.empty())
			rel += '/';
		rel += part;
	});
	return true;
}

// Where the first component of p named snapdir starts (npos: none); false
// when p holds a ".." component, whose meaning the text alone cannot tell.
bool scan_components(std::string_view p, std::string_view snapdir, size_t &at)
{
	bool plain = true;
	at = std::string_view::npos;
	for_each_part(p, [&](std::string_view part, size_t pos) {
		if (part == "..")
			plain = false;
		else if (part == snapdir && at == std::string_view::npos)
			at = pos;
	});
	return plain;
}

// The split from the path's text and one look at DIR: when p is absolute or
// starts at a current directory whose path names no snapshot directory, and
// holds no "..". DIR's real path is read back from a descriptor open on it
// for its path only (opened following links, as the system resolves the
// path): the connection keeps the last one, and uses it again while the
// same text still leads to the same directory. 1 when the text cannot
// decide or DIR cannot be looked at: split_by_walk then does, and reports
// any failure in its own terms.
int split_by_text(ConnState &st, int dirfd, std::string_view p, bool may_defer, Split &out)
{
	bool absolute = p.front() == '/';
	// A directory judged live by the object lies below no snapshot
	// directory, so its path names none either (see where_of_base).
	mode_t type = 0;
	bool plain_base = (dirfd == st.cwd.get() && st.cwd_plain) ||
			  (noted_live(st, dirfd, type) && S_ISDIR(type));
	if (!absolute && !plain_base)
		return 1;
	size_t at;
	if (!scan_components(p, st.snapdir, at))
		return 1;
	if (at == std::string_view::npos)
		return 0;

	std::string prefix = at == 0 ? std::string(".") : std::string(p.substr(0, at));
	while (prefix.size() > 1 && prefix.back() == '/')
		prefix.pop_back();
	std::string rel;
	if (text_below_root(st, dirfd, absolute, prefix, rel)) {
		auto rest = components(p.substr(at + st.snapdir.size()));
		// Below DIR's snapshot directory, by the same text as the hold: the
		// open beneath the root with no link on the way (contain_unchecked)
		// proves that the text is DIR's real path, so no check is made here.
		// An ancestor's snapshot is found from DIR's real path before that.
		std::string ancestor_name;
		ino_t ancestor_ino;
		std::shared_ptr<const HeldSnapdir> memo = st.held;
		if (may_defer && !rest.empty() && memo && memo->rel == rel &&
		    !parse_ancestor_entry(rest.front(), ancestor_name, ancestor_ino)) {
			out.dir = memo->dir;
			out.rest = std::move(rest);
			out.dir_unchecked = true;
			return 0;
		}
		int rc = hold_snapdir_dir(st, rel, rest.empty(), out.check);
		if (rc <= 0) {
			if (rc < 0)
				return rc;
			out.dir = out.check.held->dir;
			out.ds = out.check.ds;
			out.rest = std::move(rest);
			return 0;
		}
		out.check = HeldCheck{};
	}
	int base = absolute ? AT_FDCWD : dirfd;
	DirMemo &memo = st.last_dir;
	UniqueFd fresh;
	if (!(memo.fd && memo.prefix == prefix && fstatat(base, prefix.c_str(), &out.ds, 0) == 0 &&
	      out.ds.st_dev == memo.dev && out.ds.st_ino == memo.ino)) {
		fresh.reset(openat(base, prefix.c_str(), O_PATH | O_CLOEXEC));
		if (!fresh || fstat(fresh.get(), &out.ds) != 0)
			return 1;
	}
	std::string real = fd_path(fresh ? fresh.get() : memo.fd.get());
	constexpr std::string_view deleted = " (deleted)";
	if (real.empty() || (real.size() >= deleted.size() &&
			     real.compare(real.size() - deleted.size(), deleted.size(), deleted) == 0))
		return 1;
	if (!within(st.root, real))
		return 0; // the emulation covers the share only
	if (!S_ISDIR(out.ds.st_mode))
		return -ENOTDIR;
	if (fresh) {
		memo.prefix = std::move(prefix);
		memo.fd = std::move(fresh);
		memo.dev = out.ds.st_dev;
		memo.ino = out.ds.st_ino;
	}
	out.dir = std::move(real);
	out.rest = components(p.substr(at + st.snapdir.size()));
	return 0;
}

// The split in general: the absolute path (through the base descriptor's
// current path), folded, and the real path of DIR.
int split_by_walk(const ConnState &st, int dirfd, const char *p, Split &out)
{
	std::string abs;
	if (p[0] == '/') {
		abs = p;
	} else {
		abs = fd_path(dirfd);
		if (abs.empty())
			return -errno;
		abs = join_path(abs, p);
	}
	auto comps = components(abs);
	auto at = std::find(comps.begin(), comps.end(), st.snapdir);
	if (at == comps.end())
		return 0;

	std::string dir = join_components(comps.begin(), at);
	char *real = ::realpath(dir.c_str(), nullptr);
	if (real == nullptr)
		return -errno;
	std::string real_dir = real;
	free(real);
	if (!within(st.root, real_dir))
		return 0; // the emulation covers the share only
	if (stat(real_dir.c_str(), &out.ds) != 0)
		return -errno;
	if (!S_ISDIR(out.ds.st_mode))
		return -ENOTDIR;
	out.dir = std::move(real_dir);
	out.rest.assign(at + 1, comps.end());
	return 0;
}

} // namespace

void note_cwd(ConnState &st)
{
	st.last_dir = DirMemo{};
	if (!st.emulate)
		return;
	int saved = errno;
	struct stat cs;
	st.cwd_root = fstat(st.cwd.get(), &cs) == 0 && cs.st_dev == st.root_dev && cs.st_ino == st.root_ino;
	std::string path = fd_path(st.cwd.get());
	size_t at;
	st.cwd_plain = !path.empty() && scan_components(path, st.snapdir, at) &&
		       at == std::string_view::npos;
	errno = saved;
}

int resolve(ConnState &st, const files_struct *dirfsp, const char *path, Target &out, bool may_defer)
{
	const char *p = (path != nullptr && path[0] != '\0') ? path : ".";
	out = Target{};
	out.dirfd = base_fd(st, dirfsp);
	out.path = p;
	if (!st.emulate)
		return 0;
	// Relative to a snapshot directory that is not on disk, whose descriptor
	// is its directory's: the path names what lies below that snapshot directory.
	std::string rebased;
	if (p[0] != '/') {
		auto found = st.snap_fds.find(out.dirfd);
		if (found != st.snap_fds.end() && found->second.missing) {
			rebased = join_path(join_path(found->second.dir, st.snapdir), p);
			p = rebased.c_str();
			out.path = rebased;
		}
	}

	Split split;
	int rc = split_by_text(st, out.dirfd, p, may_defer, split);
	if (rc > 0) {
		split = Split{};
		rc = split_by_walk(st, out.dirfd, p, split);
	}
	if (rc < 0)
		return rc;
	if (split.dir.empty())
		return 0; // live
	out.dir = std::move(split.dir);
	out.dirfd = AT_FDCWD;

	const std::vector<std::string> &rest = split.rest;
	if (rest.empty()) {
		out.where = Where::snapdir;
		out.path = join_path(out.dir, st.snapdir);
		if (split.check.held && split.check.held->snap_known) {
			out.held = std::move(split.check.held);
			out.statuses = true;
			out.snap_status = split.check.snap_status;
			out.dir_st = split.check.ds;
			out.snap_st = split.check.ss;
		}
		return 0;
	}

	out.where = Where::snapshot;
	out.dir_unchecked = split.dir_unchecked;
	out.entry = rest.size() == 1;
	out.name = rest.front();

	// An ancestor's snapshot: the same subtree inside the ancestor's copy.
	std::string snapshot, below;
	std::string name;
	ino_t ino = 0;
	if (parse_ancestor_entry(out.name, name, ino)) {
		std::string anc = find_ancestor(st, out.dir, ino);
		if (!anc.empty()) {
			out.ancestor = true;
			snapshot = join_path(join_path(anc, st.snapdir), name);
			below = anc == "/" ? out.dir : out.dir.substr(anc.size());
		}
	}
	if (!out.ancestor) {
		snapshot = join_path(join_path(out.dir, st.snapdir), out.name);
	}
	out.btime_src = snapshot;
	out.path = snapshot + below;
	for (size_t i = 1; i < rest.size(); i++)
		out.path = join_path(out.path, rest[i]);
	return 0;
}

FdInfo fd_info_of(const Target &t)
{
	FdInfo info;
	info.snapdir = t.where == Where::snapdir;
	info.dir = t.dir;
	info.missing = t.missing;
	if (t.entry)
		info.btime_src = t.btime_src;
	return info;
}

} // namespace kolvar::posix
