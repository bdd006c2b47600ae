// Directory streams. A stream reads the descriptor it was made from, which
// it owns and closedir closes with it (a fresh descriptor of the directory
// when that one is open for its path only, or is the current directory).
// With snapshot emulation the snapshot directory is left out of every
// listing, and a snapshot directory's listing ends with its ancestors'
// snapshots. A snapshot directory not on disk lists as empty (its
// descriptor is its directory's, which is never read), and no snapshot
// directory lists the snapshot machinery's unfinished work.
#include <cstring>

#include "posix_dir_reader.hpp"

namespace kolvar::posix {

Stream::Stream() = default;
Stream::~Stream() = default;

namespace {

// "." or "..", as a listing shows them.
struct dirent dot_entry(std::string_view name, ino_t ino)
{
	struct dirent de {};
	de.d_ino = ino;
	de.d_type = DT_DIR;
	de.d_reclen = sizeof(de);
	memcpy(de.d_name, name.data(), name.size()); // zero-filled: ends there
	return de;
}

// Whether a real directory path lies inside a snapshot (names a snapshot
// directory below the share root): its snapshot directory then shows no
// ancestors' snapshots, as none of them holds such a directory.
bool inside_snapshot(const ConnState &st, const std::string &dir)
{
	if (!within(st.root, dir))
		return false;
	std::string below = dir.substr(st.root == "/" ? 0 : st.root.size()) + "/";
	return below.find("/" + st.snapdir + "/") != std::string::npos;
}

// The ancestors' snapshots of DIR's snapshot directory, but the machinery's work.
std::vector<struct dirent> listed_ancestors(const ConnState &st, const std::string &dir)
{
	std::vector<struct dirent> out;
	if (inside_snapshot(st, dir))
		return out;
	for (const struct dirent &de : ancestor_entries(st, dir)) {
		std::string name;
		ino_t ino;
		if (parse_ancestor_entry(de.d_name, name, ino) && is_snapshot_work_name(name))
			continue;
		out.push_back(de);
	}
	return out;
}

} // namespace

std::unique_ptr<Stream> open_stream(const ConnState &st, int dirfd, const FdInfo *info)
{
	auto s = std::make_unique<Stream>();
	const bool snapdir = st.emulate && info != nullptr && info->snapdir;
	if (snapdir && info->missing) {
		struct stat ds;
		if (fstat(dirfd, &ds) != 0)
			return nullptr;
		s->extra.push_back(dot_entry(".", ds.st_ino));
		s->extra.push_back(dot_entry("..", ds.st_ino));
	} else if (dirfd == st.cwd.get()) {
		// The connection's own, whose position no listing may move.
		if (!DirReader::open_fresh(dirfd, s->dir))
			return nullptr;
	} else {
		s->dir = DirReader::borrow(dirfd);
	}
	if (snapdir) {
		s->work = true;
		auto more = listed_ancestors(st, info->dir);
		s->extra.insert(s->extra.end(), more.begin(), more.end());
	} else if (st.emulate) {
		s->hide = st.snapdir;
		s->judge = &st;
	}
	return s;
}

namespace {

// Whether a stream's directory is a snapshot directory, judged by the object
// the first time a work name shows (which is rare: the cost stays there).
bool judged_snapdir(Stream &s)
{
	if (s.judge == nullptr)
		return false;
	if (s.judged_snapdir < 0) {
		int saved = errno;
		Where w = Where::live;
		s.judged_snapdir = where_of_dir(*s.judge, s.dir->fd(), w) != 0 || w == Where::snapdir;
		errno = saved;
	}
	return s.judged_snapdir != 0;
}

} // namespace

struct dirent *next_entry(Stream &s)
{
	errno = 0;
	while (s.dir) {
		errno = 0;
		struct dirent *de = s.dir->next();
		if (de == nullptr)
			break;
		if (!s.hide.empty() && s.hide == de->d_name)
			continue;
		if (is_snapshot_work_name(de->d_name) && (s.work || judged_snapdir(s)))
			continue;
		return de;
	}
	if (errno != 0 || s.next_extra >= s.extra.size())
		return nullptr;
	return &s.extra[s.next_extra++];
}

} // namespace kolvar::posix
