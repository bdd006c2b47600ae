// Keeping paths inside the share. Unless the share allows "wide links", a
// path whose resolution would leave the share root, through a link or
// through "..", fails with EACCES before the operation is made. The kernel
// judges it: openat2 with RESOLVE_BENEATH opens the path for its path only,
// following links the way the operation would, and refuses any step above
// its base (so also every absolute link, even one that points back in).
//
// A relative path without ".." is first resolved beneath its own base
// directory, which lies inside the share, so the usual case costs one
// openat2 and nothing else; only a link that climbs above that base, a path
// with "..", or an absolute path is judged from the share root, by the
// path's name relative to it.
//
// The operation then acts on what was checked: the checked descriptor
// itself through /proc/self/fd/N for an operation that follows the path, or
// the checked parent directory and the last name for one that acts on a
// name. With snapshot emulation the same descriptors are held when wide
// links are allowed, so that a change can be judged by the object it
// reaches (posix_verdict.cpp). An open that creates a name not there when
// checked does not follow a link that appears there meanwhile.
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <string_view>
#include <vector>

#include <kolvar/config.hpp>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

bool has_dotdot(std::string_view path)
{
	size_t pos = 0;
	while (pos <= path.size()) {
		size_t end = path.find('/', pos);
		if (end == std::string_view::npos)
			end = path.size();
		if (path.substr(pos, end - pos) == "..")
			return true;
		pos = end + 1;
	}
	return false;
}

// The components of a path, empty ones and "." left out.
void push_components(std::deque<std::string> &todo, std::string_view path)
{
	std::vector<std::string> parts;
	size_t pos = 0;
	while (pos <= path.size()) {
		size_t end = path.find('/', pos);
		if (end == std::string_view::npos)
			end = path.size();
		std::string_view part = path.substr(pos, end - pos);
		if (!part.empty() && part != ".")
			parts.emplace_back(part);
		pos = end + 1;
	}
	todo.insert(todo.begin(), parts.begin(), parts.end());
}

} // namespace

// The walk openat2 makes with RESOLVE_BENEATH, one component at a time, for
// where that call is missing (older kernels, and tools such as valgrind
// that do not know it): refuses ".." above dirfd and every absolute link
// with -EXDEV, more than 40 links with -ELOOP.
int walk_beneath(int dirfd, const std::string &path, bool follow, UniqueFd &out)
{
	std::vector<UniqueFd> below; // the directories walked into, deepest last
	std::deque<std::string> todo;
	const bool want_dir = !path.empty() && path.back() == '/';
	int links = 0;
	push_components(todo, path);
	while (!todo.empty()) {
		std::string name = std::move(todo.front());
		todo.pop_front();
		if (name == "..") {
			if (below.empty())
				return -EXDEV;
			below.pop_back();
			continue;
		}
		int base = below.empty() ? dirfd : below.back().get();
		UniqueFd fd(openat(base, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
		if (!fd)
			return -errno;
		struct stat sb;
		if (fstat(fd.get(), &sb) != 0)
			return -errno;
		const bool last = todo.empty();
		if (S_ISLNK(sb.st_mode) && (!last || follow || want_dir)) {
			if (++links > 40)
				return -ELOOP;
			char target[PATH_MAX];
			ssize_t n = readlinkat(fd.get(), "", target, sizeof(target));
			if (n < 0)
				return -errno;
			if (n == 0 || target[0] == '/')
				return -EXDEV;
			push_components(todo, std::string_view(target, static_cast<size_t>(n)));
			continue;
		}
		if ((!last || want_dir) && !S_ISDIR(sb.st_mode))
			return -ENOTDIR;
		below.push_back(std::move(fd));
	}
	if (below.empty()) {
		out.reset(openat(dirfd, ".", O_PATH | O_CLOEXEC));
		return out ? 0 : -errno;
	}
	out = std::move(below.back());
	return 0;
}

namespace {

// path opened beneath dirfd for its path only; 0 or a negated errno as
// openat2 reports it (EXDEV, ELOOP: it would leave dirfd).
int open_beneath(int dirfd, const std::string &path, bool follow, UniqueFd &out)
{
	static std::atomic<bool> no_openat2 {false};
	if (no_openat2.load(std::memory_order_relaxed))
		return walk_beneath(dirfd, path, follow, out);
	struct open_how how {};
	how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
	const char *p = path.empty() ? "." : path.c_str();
	for (int tries = 0; tries < 8; tries++) {
		long fd = syscall(SYS_openat2, dirfd, p, &how, sizeof(how));
		if (fd >= 0) {
			out.reset(static_cast<int>(fd));
			return 0;
		}
		if (errno == ENOSYS) {
			no_openat2.store(true, std::memory_order_relaxed);
			return walk_beneath(dirfd, path, follow, out);
		}
		if (errno != EAGAIN) // EAGAIN: a rename raced the walk through ".."
			return -errno;
	}
	// A rename anywhere on the system during the kernel's walk fails it; on
	// a busy system (or a slow walk, as over FUSE) that can go on. The walk
	// made here one component at a time gives the same answer, slower.
	return walk_beneath(dirfd, path, follow, out);
}

// The name of a path relative to the share root; -EACCES for one that does
// not start inside it.
int root_relative(const ConnState &st, int dirfd, const std::string &path, std::string &rel)
{
	std::string abs = path.front() == '/' ? path : fd_path(dirfd);
	if (abs.empty() || !within(st.root, abs))
		return -EACCES;
	rel = abs.substr(st.root == "/" ? 0 : st.root.size());
	rel.erase(0, rel.find_first_not_of('/'));
	if (path.front() != '/')
		rel = rel.empty() ? path : join_path(rel, path);
	return 0;
}

// path (relative to dirfd, or absolute) opened inside the share; 0 or a
// negated errno, -EACCES when it would leave the share.
int open_inside(const ConnState &st, int dirfd, const std::string &path, bool follow,
		UniqueFd &out)
{
	if (path.front() != '/' && dirfd != AT_FDCWD && !has_dotdot(path)) {
		int rc = open_beneath(dirfd, path, follow, out);
		if (rc != -EXDEV)
			return rc == -ELOOP ? -EACCES : rc;
		// A link climbs above the base: judge it from the share root.
	}
	std::string rel;
	if (int rc = root_relative(st, dirfd, path, rel))
		return rc;
	int rc = open_beneath(st.root_fd.get(), rel, follow, out);
	return rc == -EXDEV || rc == -ELOOP ? -EACCES : rc;
}

// For an operation on the name itself: its directory is held (inside the
// share unless wide links are allowed), and the operation is pointed at that
// descriptor and the last name.
int contain_name(const ConnState &st, Target &t)
{
	std::string_view path = t.path;
	size_t body = path.find_last_not_of('/');
	if (body == std::string_view::npos)
		body = 0; // "/": the name is the root of the system
	size_t slash = path.rfind('/', body);
	std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1,
					    body + 1 - (slash == std::string_view::npos ? 0 : slash + 1));
	if (last.empty() || last == "." || last == "..") {
		// Names no entry of a directory but a directory itself: that is
		// held, and the operation acts on it as ".".
		if (int rc = open_in_share(st, t.dirfd, t.path, false, t.hold))
			return rc;
		t.dirfd = t.hold.get();
		t.path = ".";
		return 0;
	}
	if (body + 1 < path.size()) {
		// A trailing slash makes the system follow a link in the last
		// name: that must stay inside too, where the name exists.
		UniqueFd whole;
		int rc = open_in_share(st, t.dirfd, t.path, true, whole);
		if (rc != 0 && rc != -ENOENT)
			return rc;
	}
	std::string parent;
	if (slash == std::string_view::npos)
		parent = ".";
	else
		parent = std::string(path.substr(0, slash == 0 ? 1 : slash));
	if (!(parent == "." && t.dirfd != AT_FDCWD)) {
		if (int rc = open_in_share(st, t.dirfd, parent, true, t.hold))
			return rc;
		t.dirfd = t.hold.get();
	}
	t.path = std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
	return 0;
}

// A snapshot directory DIR/<snapdir>: DIR is held, and the snapshot
// directory itself when it is on disk as a directory. One that is not (or
// is anything else) is shown as an empty directory: the target is then DIR,
// marked missing, and nothing is ever made for a read.
int contain_snapdir(const ConnState &st, Target &t, Last last)
{
	// Held for the connection and checked while resolving (posix_held.cpp).
	if (!t.held) {
		if (int rc = open_in_share(st, AT_FDCWD, t.dir, false, t.dir_hold))
			return rc;
		UniqueFd snap(openat(t.dir_hold.get(), st.snapdir.c_str(),
				     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!snap && errno != ENOENT && errno != ENOTDIR)
			return -errno;
		t.hold = std::move(snap);
	}
	if (t.snapdir_fd() >= 0) {
		if (last == Last::nofollow) {
			t.dirfd = t.dir_fd();
			t.path = st.snapdir;
		} else {
			t.dirfd = AT_FDCWD;
			t.path = proc_path(t.snapdir_fd(), "");
			t.on_object = true;
		}
		return 0;
	}
	t.missing = true;
	t.dirfd = t.dir_fd();
	t.path = ".";
	return 0;
}

} // namespace

int open_in_share(const ConnState &st, int dirfd, const std::string &path, bool follow,
		  UniqueFd &out)
{
	if (!st.wide_links)
		return open_inside(st, dirfd, path, follow, out);
	out.reset(openat(dirfd, path.empty() ? "." : path.c_str(),
			 O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
	return out ? 0 : -errno;
}

int setup_containment(ConnState &st, int snum)
{
	auto wide = kolvar::param::get(snum, "wide links");
	std::string v = wide.value_or("");
	std::transform(v.begin(), v.end(), v.begin(),
		       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	st.wide_links = v == "yes" || v == "true" || v == "1" || v == "on";
	struct stat rs;
	if (fstat(st.cwd.get(), &rs) != 0)
		return -errno;
	st.root_dev = rs.st_dev;
	st.root_ino = rs.st_ino;
	// Held with wide links too: the connection's hold of snapshot
	// directories (posix_held.cpp) starts from it.
	st.root_fd.reset(fcntl(st.cwd.get(), F_DUPFD_CLOEXEC, 0));
	if (!st.root_fd)
		return -errno;
	return 0;
}

Last last_of_open(int flags)
{
	if ((flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return Last::nofollow;
	return (flags & O_CREAT) ? Last::create : Last::follow;
}

int contain(const ConnState &st, Target &t, Last last)
{
	if (t.where == Where::snapdir)
		return contain_snapdir(st, t, last);
	if (t.dir_unchecked)
		return last == Last::follow ? contain_unchecked(st, t) : 1;
	// Without a check to make or a verdict to reach there is nothing to hold.
	if (st.wide_links && !st.emulate)
		return 0;
	if (last == Last::nofollow)
		return contain_name(st, t);
	if (t.path == "." && t.dirfd != AT_FDCWD)
		return 0; // the base directory itself, which lies inside
	int rc = open_in_share(st, t.dirfd, t.path, true, t.hold);
	if (rc == 0) {
		t.dirfd = AT_FDCWD;
		t.path = proc_path(t.hold.get(), "");
		t.on_object = true;
		return 0;
	}
	if (rc != -ENOENT || last != Last::create)
		return rc;
	// A new file: its directory is held, and the open must not follow a
	// link that appears under the name meanwhile (see posix_openat).
	t.new_name = true;
	return contain_name(st, t);
}

} // namespace kolvar::posix
