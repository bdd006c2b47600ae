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
//
// The second check, and the snapshot directory's permission rule (DIR
// readable), are answered from DIR's fresh status when its change time is
// the one at which they were last answered: any change of DIR's entries
// (<snapdir> made, removed, renamed or replaced) and of its owner, mode or
// ACL sets that time anew, so an equal one means the same entry and the
// same verdict for the connection's user, whose identity is the
// connection's for its whole life. Only a settled time serves (see
// settled_ctime): a change made in the same tick as the one before could
// otherwise leave it equal.
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <ctime>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

// Whether rel (relative to the share root) is a single name or the root itself.
bool rel_is_one_name(std::string_view rel)
{
	return rel.find('/') == std::string_view::npos;
}

// rel (relative to the share root) opened beneath it for its path only, no
// link followed anywhere: 0 or -1 with errno (ELOOP for a link, ENOSYS
// without openat2).
int open_no_links(const ConnState &st, const char *rel, int flags, UniqueFd &out)
{
	struct open_how how {};
	how.flags = static_cast<__u64>(O_PATH | O_CLOEXEC | flags);
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
	long fd = syscall(SYS_openat2, st.root_fd.get(), rel[0] != '\0' ? rel : ".", &how, sizeof(how));
	if (fd < 0)
		return -1;
	out.reset(static_cast<int>(fd));
	return 0;
}

// DIR (rel, relative to the share root) opened beneath it, no link
// followed: 0, a negated errno where the answer is final (ENOENT,
// ENOTDIR), or 1 where the road through the real path must judge (a link
// on the way, no openat2, anything else).
int open_plain_dir(const ConnState &st, const std::string &rel, UniqueFd &out)
{
	if (open_no_links(st, rel.c_str(), O_DIRECTORY, out) == 0)
		return 0;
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

// Longer than any file system's time granularity, in seconds.
constexpr time_t kTimeGranularity = 1;

// Whether a change time read now is old enough that a change made after the
// read carries a different one (the clock's tick and the file system's
// granularity have passed since).
bool settled_ctime(const struct timespec &ctime)
{
	struct timespec now;
	if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
		return false;
	return ctime.tv_sec + kTimeGranularity < now.tv_sec;
}

// Whether ctime, DIR's fresh change time, is the settled one a memo was made at.
bool unchanged_since(const struct timespec &memo, const struct timespec &ctime)
{
	return memo.tv_sec >= 0 && memo.tv_sec == ctime.tv_sec && memo.tv_nsec == ctime.tv_nsec;
}

// Notes the answer found at DIR's change time ctime, when that time is settled.
void note_at(struct timespec &memo, const struct timespec &ctime)
{
	memo = settled_ctime(ctime) ? ctime : timespec{-1, 0};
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
		note_at(h->snap_seen_at, ds.st_ctim);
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
	if (memo && memo->rel == rel && dir_still_held(st, *memo, out.ds)) {
		// DIR unchanged since <snapdir> was last seen: the same entry, no
		// lookup (its status, when wanted, is read from the held descriptor).
		bool same = !want_snap ||
			    (memo->snap_known && unchanged_since(memo->snap_seen_at, out.ds.st_ctim));
		if (!same && snapdir_still_held(st, *memo, out.ss)) {
			note_at(memo->snap_seen_at, out.ds.st_ctim);
			out.snap_status = memo->snap_fd.get() >= 0;
			same = true;
		}
		if (same) {
			out.held = std::move(memo);
			return 0;
		}
	}
	std::shared_ptr<HeldSnapdir> fresh;
	if (int rc = hold_afresh(st, rel, want_snap, fresh, out.ds, out.ss))
		return rc;
	out.snap_status = want_snap && fresh->snap_fd;
	st.held = fresh;
	out.held = std::move(fresh);
	return 0;
}

int contain_unchecked(const ConnState &st, Target &t)
{
	// The text is DIR's text joined with what lies below its snapshot
	// directory, absolute (resolve makes it so) and below the root. Opened
	// with no link on the way, every component is a real entry of the one
	// before: DIR's real path is its text, which is what the check would
	// have found (the road through the real path, a link on the way), and
	// the object lies inside the share. A link inside the snapshot is
	// followed, beneath the root, by the road with the check.
	if (!st.root_fd || !within(st.root, t.path) || t.path == st.root)
		return 1;
	const char *rel = t.path.c_str() + (st.root == "/" ? 0 : st.root.size());
	while (*rel == '/')
		rel++;
	if (open_no_links(st, rel, 0, t.hold) != 0)
		return 1;
	t.dirfd = AT_FDCWD;
	t.path = proc_path(t.hold.get(), "");
	t.on_object = true;
	return 0;
}

int snapdir_readable(const Target &t)
{
	// DIR's status is fresh where the hold was checked by this call.
	bool memo = t.held && t.statuses;
	if (memo && unchanged_since(t.held->readable_at, t.dir_st.st_ctim))
		return 0;
	if (faccessat(t.dir_fd(), ".", R_OK, AT_EACCESS) != 0)
		return -1;
	if (memo)
		note_at(t.held->readable_at, t.dir_st.st_ctim);
	return 0;
}

} // namespace kolvar::posix
