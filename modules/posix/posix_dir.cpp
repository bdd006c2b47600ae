// Directory streams. A stream reads a fresh descriptor of the directory (so
// a directory opened for its path only can still be listed) and owns the
// descriptor it was made from, which closedir closes with it. With snapshot
// emulation the snapshot directory is left out of every listing, and a
// snapshot directory's listing leaves out the emulation's work in progress
// and ends with its ancestors' snapshots.
#include <cstring>

#include "posix_private.hpp"

namespace kolvar::posix {

std::unique_ptr<Stream> open_stream(const ConnState &st, int dirfd, const FdInfo *info)
{
	UniqueFd fresh(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fresh)
		return nullptr;
	auto s = std::make_unique<Stream>();
	s->dir.reset(fdopendir(fresh.get()));
	if (!s->dir)
		return nullptr;
	fresh.release();
	if (st.emulate) {
		if (info != nullptr && info->snapdir) {
			s->extra = ancestor_entries(st, info->dir);
			s->hide_work = true;
		} else {
			s->hide = st.snapdir;
		}
	}
	return s;
}

struct dirent *next_entry(Stream &s)
{
	for (;;) {
		errno = 0;
		struct dirent *de = readdir(s.dir.get());
		if (de == nullptr)
			break;
		if (!s.hide.empty() && s.hide == de->d_name)
			continue;
		if (s.hide_work && is_snapshot_work_name(de->d_name))
			continue;
		return de;
	}
	if (errno != 0 || s.next_extra >= s.extra.size())
		return nullptr;
	return &s.extra[s.next_extra++];
}

} // namespace kolvar::posix
