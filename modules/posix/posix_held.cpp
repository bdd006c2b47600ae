// The directory before a snapshot directory, and that snapshot directory,
// held for the connection across calls.
//
// A lookup of a previous version names DIR/<snapdir> in several calls in a
// row (its status, the access check, its open, the final object below it).
// When DIR is named below the share root by its text (an absolute path
// starting at the root, or a path relative to a current directory that is
// the root) with no "..", DIR is opened once beneath the share root with no
// link followed on the way (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): that
// one call keeps it inside the share and proves that the root's real path
// joined with the text is DIR's real path, so no /proc readlink is needed.
// DIR and its snapshot directory stay held; a later call by the same text
// checks that the text still leads to the held objects, which is as safe
// as opening them again:
//
// - DIR named by one component: its entry in the share root, not followed,
//   is the held directory (same device and inode);
// - deeper: opened again the same way and compared;
// - <snapdir>: its entry in the held DIR, not followed, is the held
//   snapshot directory (or still no directory at all).
//
// Each check is a name looked up in a held directory, so the user's search
// permission is judged on every call as an open by path would judge it.
// The statuses the checks read are the fresh statuses of both, which the
// status of the snapshot directory is made of. Anything else (a link on
// the way, another base) takes the road through the real path.
#include <linux/openat2.h>
#include <sys/syscall.h>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// Whether rel (relative to the share root) is a single name or the root itself.
bool rel_is_one_name(std::string_view rel)
{
	return rel.find('/') == std::string_view::npos;
}

// DIR (rel, relative to the share root) opened beneath it, no link
// followed: 0, a negated errno where the answer is final (ENOENT,
// ENOTDIR), or 1 where the road through the real path must judge (a link
// on the way, no openat2, anything else).
int open_plain_dir(const ConnState &st, const std::string &rel, UniqueFd &out)
{
	struct open_how how {};
	how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
	long fd = syscall(SYS_openat2, st.root_fd.get(), rel.empty() ? "." : rel.c_str(), &how,
			  sizeof(how));
	if (fd >= 0) {
		out.reset(static_cast<int>(fd));
		return 0;
	}
	return errno == ENOENT || errno == ENOTDIR ? -errno : 1;
}

// Whether the text rel still leads to the held DIR; its status into ds.
bool dir_still_held(const ConnState &st, const HeldSnapdir &h, struct stat &ds)
{
	if (rel_is_one_name(h.rel)) {
		const char *name = h.rel.empty() ? "." : h.rel.c_str();
		return fstatat(st.root_fd.get(), name, &ds, AT_SYMLINK_NOFOLLOW) == 0 &&
		       S_ISDIR(ds.st_mode) && ds.st_dev == h.dev && ds.st_ino == h.ino;
	}
	UniqueFd again;
	return open_plain_dir(st, h.rel, again) == 0 && fstat(again.get(), &ds) == 0 &&
	       ds.st_dev == h.dev && ds.st_ino == h.ino;
}

// Whether DIR's <snapdir> entry is still what h holds; its status into ss.
bool snapdir_still_held(const ConnState &st, const HeldSnapdir &h, struct stat &ss)
{
	if (!h.snap_known)
		return false;
	if (fstatat(h.dir_fd.get(), st.snapdir.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT && !h.snap_fd;
	if (!S_ISDIR(ss.st_mode))
		return !h.snap_fd;
	return h.snap_fd && ss.st_dev == h.snap_dev && ss.st_ino == h.snap_ino;
}

// A fresh hold of DIR, and of its snapshot directory when want_snap.
int hold_afresh(const ConnState &st, const std::string &rel, bool want_snap,
		std::shared_ptr<HeldSnapdir> &out, struct stat &ds, struct stat &ss)
{
	auto h = std::make_shared<HeldSnapdir>();
	if (int rc = open_plain_dir(st, rel, h->dir_fd))
		return rc;
	if (fstat(h->dir_fd.get(), &ds) != 0)
		return -errno;
	h->rel = rel;
	h->dir = rel.empty() ? st.root : join_path(st.root, rel);
	h->dev = ds.st_dev;
	h->ino = ds.st_ino;
	if (want_snap) {
		h->snap_fd.reset(openat(h->dir_fd.get(), st.snapdir.c_str(),
					O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!h->snap_fd && errno != ENOENT && errno != ENOTDIR)
			return -errno;
		if (h->snap_fd) {
			if (fstat(h->snap_fd.get(), &ss) != 0)
				return -errno;
			h->snap_dev = ss.st_dev;
			h->snap_ino = ss.st_ino;
		}
		h->snap_known = true;
	}
	out = std::move(h);
	return 0;
}

} // namespace

int hold_snapdir_dir(ConnState &st, const std::string &rel, bool want_snap, HeldCheck &out)
{
	if (!st.root_fd)
		return 1;
	std::shared_ptr<const HeldSnapdir> memo = st.held;
	out.snap_status = false;
	if (memo && memo->rel == rel && dir_still_held(st, *memo, out.ds) &&
	    (!want_snap || snapdir_still_held(st, *memo, out.ss))) {
		out.held = std::move(memo);
		out.snap_status = want_snap && out.held->snap_fd;
		return 0;
	}
	std::shared_ptr<HeldSnapdir> fresh;
	if (int rc = hold_afresh(st, rel, want_snap, fresh, out.ds, out.ss))
		return rc;
	out.snap_status = want_snap && fresh->snap_fd;
	st.held = fresh;
	out.held = std::move(fresh);
	return 0;
}

} // namespace kolvar::posix
