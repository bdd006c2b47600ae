// Turning a path record into the path the file system is asked for.
//
// Relative paths start from a directory descriptor (the connection's current
// directory, or the directory record a call names); absolute paths are the
// system's own. Without snapshot emulation a path goes down unchanged. With
// it, the path is made absolute and split at its first component that names
// the snapshot directory, which tells whether it lies in the live tree, is a
// snapshot directory, or lies inside a snapshot (see posix_snapshots.cpp for
// the layout on disk).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// The components of an absolute path with ".", "" and ".." folded away.
std::vector<std::string> components(std::string_view abs)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos <= abs.size()) {
		size_t end = abs.find('/', pos);
		if (end == std::string_view::npos)
			end = abs.size();
		std::string_view part = abs.substr(pos, end - pos);
		if (part == "..") {
			if (!out.empty())
				out.pop_back();
		} else if (!part.empty() && part != ".") {
			out.emplace_back(part);
		}
		pos = end + 1;
	}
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
	std::string buf(PATH_MAX, '\0');
	ssize_t n = readlink(link, buf.data(), buf.size());
	if (n < 0)
		return {};
	if (static_cast<size_t>(n) >= buf.size()) {
		errno = ENAMETOOLONG;
		return {};
	}
	buf.resize(static_cast<size_t>(n));
	return buf;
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

int resolve(ConnState &st, const files_struct *dirfsp, const char *path, Target &out)
{
	const char *p = (path != nullptr && path[0] != '\0') ? path : ".";
	out = Target{};
	out.dirfd = base_fd(st, dirfsp);
	out.path = p;
	if (!st.emulate)
		return 0;

	std::string abs;
	if (p[0] == '/') {
		abs = p;
	} else {
		abs = fd_path(out.dirfd);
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
	out.dir = std::move(real_dir);
	struct stat ds;
	if (stat(out.dir.c_str(), &ds) != 0)
		return -errno;
	if (!S_ISDIR(ds.st_mode))
		return -ENOTDIR;
	out.dirfd = AT_FDCWD;

	std::vector<std::string> rest(at + 1, comps.end());
	if (rest.empty()) {
		ensure_snapdir(st, out.dir);
		out.where = Where::snapdir;
		out.path = join_path(out.dir, st.snapdir);
		return 0;
	}

	out.where = Where::snapshot;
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
		ensure_snapdir(st, out.dir);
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
	if (t.entry)
		info.btime_src = t.btime_src;
	return info;
}

} // namespace kolvar::posix
