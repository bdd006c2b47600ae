// The snapshot directory a listing has open, and the birth times of its
// entries read relative to it.
//
// A listing of DIR/<snapdir> opens the directory by a path, then reads the
// birth time of every entry by that path and the entry's name. Resolved
// afresh, each of those reads would judge the same directory again: its
// text, its real path, its containment in the share. While the listing's
// descriptor is open, the layer holds a duplicate of it (or, when it was
// opened through the connection's hold of it, that hold) and reads the
// attribute of an entry named by exactly that path and one plain name
// relative to the held directory, which was resolved and kept inside the
// share when it was opened. The entry itself is not followed: a link there
// (which the emulation never makes) takes the full road, as does every
// failure, so the answer differs from the full road's only in naming the
// directory the listing reads rather than whatever the text names by now.
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

bool plain_entry_name(const ConnState &st, std::string_view name)
{
	std::string ignored_name;
	ino_t ignored_ino;
	return !name.empty() && name != "." && name != ".." &&
	       name.find('/') == std::string_view::npos && !is_snapshot_work_name(name) &&
	       !parse_ancestor_entry(name, ignored_name, ignored_ino);
}

#ifndef SYS_getxattrat
#define SYS_getxattrat 464 // Linux 6.13, the same number on every architecture
#endif

// struct xattr_args of <linux/xattr.h>, which older headers lack.
struct XattrArgs {
	uint64_t value;
	uint32_t size;
	uint32_t flags;
};

// Attribute name of entry name in the directory held at dirfd, the entry
// itself and not what it links to: getxattrat where the kernel has it, else
// the path through the descriptor's /proc link.
ssize_t entry_xattr(int dirfd, std::string_view name, const char *attr, void *value, size_t size)
{
	char entry[64 + 256];
	static std::atomic<bool> no_getxattrat {false};
	if (name.size() > 255)
		return -1;
	if (!no_getxattrat.load(std::memory_order_relaxed)) {
		memcpy(entry, name.data(), name.size());
		entry[name.size()] = '\0';
		XattrArgs args {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
		if (size > UINT32_MAX)
			args.size = UINT32_MAX;
		long n = syscall(SYS_getxattrat, dirfd, entry, AT_SYMLINK_NOFOLLOW, attr, &args,
				 sizeof(args));
		if (n >= 0 || errno != ENOSYS)
			return n;
		no_getxattrat.store(true, std::memory_order_relaxed);
	}
	int len = snprintf(entry, sizeof(entry), "/proc/self/fd/%d/%.*s", dirfd,
			   static_cast<int>(name.size()), name.data());
	if (len < 0 || static_cast<size_t>(len) >= sizeof(entry))
		return -1;
	return ::lgetxattr(entry, attr, value, size);
}

} // namespace

void note_listing(ConnState &st, int fd, int base, const char *path, const Target &t)
{
	forget_listing(st, -1);
	if (t.where != Where::snapdir || t.missing || path == nullptr || path[0] == '\0')
		return;
	bool absolute = path[0] == '/';
	if (!absolute && base != st.cwd.get())
		return; // a directory record's descriptor may be closed and reused behind us
	if (t.held) {
		st.listing.held = t.held; // the very directory fd was opened through
	} else {
		UniqueFd dup(fcntl(fd, F_DUPFD_CLOEXEC, 0));
		if (!dup)
			return; // only the road through the resolver is lost
		st.listing.fd = std::move(dup);
	}
	st.listing.origin = fd;
	st.listing.text = path;
	st.listing.relative = !absolute;
}

void forget_listing(ConnState &st, int fd)
{
	if (fd >= 0 && fd != st.listing.origin)
		return;
	st.listing.origin = -1;
	st.listing.fd.reset();
	st.listing.held.reset();
	st.listing.text.clear();
}

bool listed_btime(const ConnState &st, const files_struct *dirfsp, const char *path,
		  void *value, size_t size, ssize_t &out)
{
	const ListingMemo &l = st.listing;
	if (l.dirfd() < 0 || path == nullptr || (l.relative && base_fd(st, dirfsp) != st.cwd.get()))
		return false;
	std::string_view p(path);
	std::string_view text(l.text);
	if (p.size() <= text.size() + 1 || p.compare(0, text.size(), text) != 0 ||
	    p[text.size()] != '/')
		return false;
	std::string_view name = p.substr(text.size() + 1);
	if (!plain_entry_name(st, name))
		return false;
	int saved = errno;
	ssize_t n = entry_xattr(l.dirfd(), name, kBtimeStore, value, size);
	if (n < 0) {
		errno = saved;
		return false;
	}
	out = n;
	return true;
}

} // namespace kolvar::posix
