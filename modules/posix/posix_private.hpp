// The posix layer's private parts, grouped by the file that defines them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kolvar/vfs.h>

namespace kolvar::posix {

// An owned descriptor; copies deleted.
class UniqueFd {
public:
	UniqueFd() = default;
	explicit UniqueFd(int fd) : fd_(fd) {}
	~UniqueFd() { reset(); }
	UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
	UniqueFd &operator=(UniqueFd &&o) noexcept
	{
		if (this != &o)
			reset(o.release());
		return *this;
	}
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Close the descriptor held (keeping errno) and hold fd instead.
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			int saved = errno;
			::close(fd_);
			errno = saved;
		}
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// What the layer knows of a descriptor opened below a snapshot directory.
struct FdInfo {
	bool snapdir = false;   // the snapshot directory itself
	std::string dir;        // the directory whose snapshot directory it is in
	std::string btime_src;  // for a snapshot entry: the path holding its birth time
	bool missing = false;   // a snapshot directory not on disk: the descriptor is DIR's
};

// The directory a path before its snapshot directory named last: prefix
// (absolute, or relative to the current directory), and a descriptor open
// on it for its path only, through which its real path is read.
struct DirMemo {
	std::string prefix;
	UniqueFd fd;
	dev_t dev = 0;
	ino_t ino = 0;
};

// A directory DIR named below the share root, and its snapshot directory,
// held for the connection (see posix_held.cpp). Never changed once made;
// a target that uses one shares it, so a newer hold does not close it.
struct HeldSnapdir {
	std::string rel;        // DIR relative to the share root, "" for the root
	std::string dir;        // DIR's real path
	UniqueFd dir_fd;        // DIR, for its path only
	dev_t dev = 0;
	ino_t ino = 0;
	bool snap_known = false; // whether DIR/<snapdir> was looked at
	UniqueFd snap_fd;       // DIR/<snapdir> for its path only; none when it is no directory
	dev_t snap_dev = 0;
	ino_t snap_ino = 0;
	// What a later check may take from DIR's change time (see posix_held.cpp):
	// the settled change time at which <snapdir> was last seen to be the
	// held one, and the one at which the permission rule last allowed
	// reading it. Memos of the connection's own calls, so kept on const holds.
	mutable struct timespec snap_seen_at {-1, 0};
	mutable struct timespec readable_at {-1, 0};
};

// The snapshot directory a listing has open (see posix_listing.cpp).
struct ListingMemo {
	int origin = -1;        // the descriptor handed out for it
	UniqueFd fd;            // a duplicate, which no reuse of origin's number redirects
	// Or the connection's hold of the same directory (posix_held.cpp), which
	// no reuse of a number redirects either.
	std::shared_ptr<const HeldSnapdir> held;
	int dirfd() const { return held ? held->snap_fd.get() : fd.get(); }
	std::string text;       // the path it was opened by
	bool relative = false;  // text relative to the current directory
};

// A connection's state, in handle->data.
struct ConnState {
	UniqueFd cwd;           // the current directory; also conn->cwd_fsp->fd
	std::string root;       // real path of the share root
	bool wide_links = false; // "wide links": paths may lead out of the share
	UniqueFd root_fd;       // the share root, base of the containment checks and the hold
	dev_t root_dev = 0;     // the share root's identity, where the verdict walk stops
	ino_t root_ino = 0;
	bool emulate = false;   // "posix:emulate snapshots"
	std::string snapdir;    // "ceph:snapdir"
	// With emulation: the path of cwd, read when it was entered, names no
	// snapshot directory. The layer refuses every change that would give a
	// directory that name, so a path below cwd that names none is live.
	bool cwd_plain = false;
	bool cwd_root = false;  // the current directory is the share root
	DirMemo last_dir;       // see split_by_text; cleared when cwd changes
	std::shared_ptr<const HeldSnapdir> held; // the last DIR held (posix_held.cpp)
	std::unordered_map<int, FdInfo> snap_fds; // descriptors below a snapshot directory
	ListingMemo listing;    // cleared when cwd changes
	// Descriptors judged live, by number, with their type (0: not known):
	// a directory a caller names entries in (or cwd), a file opened for a
	// change. Each forgotten when it is closed or its number handed out
	// again, all when cwd changes (see posix_verdict.cpp). A memo of the
	// verdict, so kept on const paths.
	mutable std::unordered_map<int, mode_t> live_fds;
	// With "posix:timeout": the worker its requests run on (posix_bound.hpp).
	// Last, so the worker has ended (or been left to a stuck call) before
	// anything else of the state goes.
	std::shared_ptr<struct Bound> bound;
};

ConnState *state_of(const vfs_handle_struct *handle);

// --- posix_paths.cpp ---

// A path as the file system is asked for it, and where it lies.
enum class Where { live, snapdir, snapshot };

struct Target {
	int dirfd = AT_FDCWD;    // base of path when path is relative
	std::string path;        // never empty
	Where where = Where::live;
	bool entry = false;      // a direct entry NAME of DIR/<snapdir>
	bool ancestor = false;   // reached through an ancestor's _NAME_INODE entry
	std::string dir;         // DIR (real, absolute) when not live
	std::string name;        // NAME when entry
	std::string btime_src;   // for an entry: the path holding its birth time
	// What the resolver holds for the operation (see posix_containment.cpp):
	UniqueFd hold;           // the object itself (on_object), or the parent dirfd names
	UniqueFd dir_hold;       // DIR, for a snapshot directory
	bool on_object = false;  // path reaches hold itself, through /proc/self/fd
	bool missing = false;    // a snapshot directory that is not on disk; path is DIR
	bool new_name = false;   // an open that creates: path is a name not there when held
	// Below a snapshot directory named by the text of the connection's hold,
	// DIR not checked: contain proves it or asks for the check (posix_held.cpp).
	bool dir_unchecked = false;
	// A snapshot directory target resolved through the connection's hold:
	// the held descriptors serve instead of hold and dir_hold, and the
	// statuses read when the hold was checked are fresh.
	std::shared_ptr<const HeldSnapdir> held;
	bool statuses = false;   // dir_st read by the check
	bool snap_status = false; // and snap_st too (a snapshot directory on disk)
	struct stat dir_st {};
	struct stat snap_st {};

	// The snapshot directory and its directory, however held.
	int snapdir_fd() const { return held ? held->snap_fd.get() : hold.get(); }
	int dir_fd() const { return held ? held->dir_fd.get() : dir_hold.get(); }

	const char *c_str() const { return path.c_str(); }
	bool live() const { return where == Where::live; }
};

// a and b joined by one '/'.
std::string join_path(std::string_view a, std::string_view b);

// Whether path is root or lies below it (both real, absolute).
bool within(const std::string &root, const std::string &path);

// The descriptor a path relative to dirfsp starts from.
int base_fd(const ConnState &st, const files_struct *dirfsp);

// The absolute path of an open descriptor, or "" with errno set.
std::string fd_path(int fd);

// A path usable without a base descriptor: "/proc/self/fd/N/path", or path when absolute.
std::string proc_path(int dirfd, std::string_view path);

// Where path (relative to dirfsp, or absolute) lies; 0 or a negated errno.
// With may_defer (for a read whose target contain then holds), a path below
// the snapshot directory of the connection's hold may come back with DIR
// unchecked (Target::dir_unchecked).
int resolve(ConnState &st, const files_struct *dirfsp, const char *path, Target &out,
	    bool may_defer = false);

// Notes whether the current directory's path names a snapshot directory;
// called whenever st.cwd changes.
void note_cwd(ConnState &st);

// The snapshot information of a target, for descriptors opened on it.
FdInfo fd_info_of(const Target &t);

// --- posix_held.cpp ---

// What a check of the connection's hold found: the hold, DIR's status, and
// the snapshot directory's when it was looked up and is on disk.
struct HeldCheck {
	std::shared_ptr<const HeldSnapdir> held;
	struct stat ds {};
	struct stat ss {};
	bool snap_status = false;
};

// DIR, named rel below the share root by a text with no "..", held for the
// connection (and its snapshot directory when want_snap): the hold checked
// or made afresh. 0, a negated errno where that is the answer (ENOENT,
// ENOTDIR), or 1 when the road through the real path must judge.
int hold_snapdir_dir(ConnState &st, const std::string &rel, bool want_snap, HeldCheck &out);

// A target below a snapshot directory whose DIR was left unchecked, for an
// operation that follows its path: opened beneath the share root with no
// link anywhere on the way, which proves the text DIR's real path and keeps
// it inside the share; t then points at it. 0, or 1 when the target must be
// resolved again with DIR checked (a link on the way, or any failure, whose
// answer that road gives).
int contain_unchecked(const ConnState &st, Target &t);

// The permission rule of a snapshot directory target on disk: the user may
// read it as DIR allows reading DIR. 0, or -1 with errno.
int snapdir_readable(const Target &t);

// --- posix_listing.cpp ---

// Notes fd, just opened on the snapshot directory target t by path (relative
// to base, or absolute), as the one a listing reads; any earlier one is forgotten.
void note_listing(ConnState &st, int fd, int base, const char *path, const Target &t);

// Forgets the listing's directory when it is fd (closed or reused), or whichever it is (-1).
void forget_listing(ConnState &st, int fd);

// The birth time of an entry of the listing's directory, named by the path
// that directory was opened by and one plain name: read into value/size
// relative to the held directory, the result in out. false when path is no
// such entry or the read fails: the full road then answers.
bool listed_btime(const ConnState &st, const files_struct *dirfsp, const char *path,
		  void *value, size_t size, ssize_t &out);

// --- posix_containment.cpp ---

// How an operation treats the last component of its path.
enum class Last {
	follow,   // resolves it, following a link (stat, open, chmod)
	nofollow, // acts on the name itself (lstat, unlink, rename, mkdir)
	create,   // open with O_CREAT: follows an existing name, else makes it
};

// Reads "wide links" at connect and, unless they are allowed, keeps the
// share root for the checks; 0 or a negated errno (-ENOSYS: no openat2).
int setup_containment(ConnState &st, int snum);
// The walk the kernel's RESOLVE_BENEATH makes, done in user space where
// openat2 is missing: path opened O_PATH beneath dirfd; 0 or a negated
// errno (-EXDEV when it would leave dirfd).
int walk_beneath(int dirfd, const std::string &path, bool follow, UniqueFd &out);

// How an open with these flags treats its last component.
Last last_of_open(int flags);

// Holds what t reaches, resolved as an operation treating its last component
// as last does, and points t at it; unless wide links are allowed, -EACCES
// when that would leave the share. Other failures of the resolution as they
// are. 0 or a negated errno; 1 when t's DIR is unchecked and must be
// resolved again with it checked.
int contain(const ConnState &st, Target &t, Last last);

// path (relative to dirfd, or absolute) opened for its path only, kept
// inside the share unless wide links are allowed; 0 or a negated errno.
int open_in_share(const ConnState &st, int dirfd, const std::string &path, bool follow,
		  UniqueFd &out);

// --- posix_verdict.cpp ---

// Where the directory open at fd lies, judged by the object and not by any
// path: Where::snapdir when it is a snapshot directory, Where::snapshot when
// it lies below one, else live. 0 or a negated errno.
int where_of_dir(const ConnState &st, int fd, Where &out);

// Where the object open at fd lies: a directory as above; anything else by
// the directory it was found in; its status into seen unless null. 0 or a
// negated errno.
int where_of_object(const ConnState &st, int fd, Where &out, struct stat *seen = nullptr);

// Whether the directory open at fd is a snapshot directory of the file
// system below (without emulation: CephFS's own, where mkdir and rmdir take
// and remove snapshots): its parent's <snapdir> entry is fd's directory.
bool is_native_snapdir(const ConnState &st, int fd);

// Where a held target lands: what the text says when it names a snapshot
// directory, else by the object (live without emulation). 0 or a negated errno.
int verdict_of(const ConnState &st, const Target &t, Where &out);

// Notes fd, just opened for a change judged live, as live; type: what it
// is when known, else 0.
void note_live(const ConnState &st, int fd, mode_t type);

// Whether fd is noted live; its type into type (0: not known).
bool noted_live(const ConnState &st, int fd, mode_t &type);

// Forgets the verdict kept for descriptor fd (closed, or its number
// reused), or every one (-1).
void forget_live(ConnState &st, int fd);

// A snapshot directory's status: its own, with the owner and permissions of
// its directory, whose they are.
void as_snapdir_status(struct stat &snap, const struct stat &dir);

// The status of a held snapshot directory target: DIR's own when it is not
// on disk, else as above. 0, or -1 with errno.
int snapdir_status(const Target &t, struct stat &out);

// The status of a descriptor as the layer shows it (a snapshot directory's as
// above); st may be null. 0, or -1 with errno.
int fd_status(const ConnState *st, int fd, struct stat &out);

// --- posix_snapshots.cpp ---

// Parse "_NAME_INODE"; false for any other name.
bool parse_ancestor_entry(std::string_view entry, std::string &name, ino_t &ino);

// The ancestor (within the share) with inode ino of real directory dir, or "".
std::string find_ancestor(const ConnState &st, const std::string &dir, ino_t ino);

// The _NAME_INODE entries of dir's snapshot directory.
std::vector<struct dirent> ancestor_entries(const ConnState &st, const std::string &dir);

// The real directory dir of the share opened for its path only, walking
// down from the share root without following any link; 0 or a negated errno.
int open_dir_in_share(const ConnState &st, const std::string &dir, UniqueFd &out);

// Take and remove snapshot name of the directory held at dir_fd (opened
// O_DIRECTORY|O_NOFOLLOW, O_PATH or not), as mkdir and rmdir of
// DIR/<snapdir>/NAME; called with the user's identity, which must be allowed
// to change DIR. 0 or a negated errno: -EEXIST for a name taken, -ENOENT for
// one missing, -EINVAL for a name no snapshot can have.
int take_snapshot(const ConnState &st, int dir_fd, std::string_view name);
int remove_snapshot(const ConnState &st, int dir_fd, std::string_view name);

// Removes DIR/<snapdir> of the directory held at dir_fd when it holds no
// snapshot (work left behind goes first); as the process, by descriptor.
void remove_empty_snapdir(const ConnState &st, int dir_fd);

// Whether an entry of a snapshot directory is the emulation's work in
// progress (".kolvar-..."), which no listing shows.
bool is_snapshot_work_name(std::string_view entry);

// The birth-time attribute as read through the layer, and where it is kept.
inline constexpr const char *kBtimeXattr = "ceph.snap.btime";
inline constexpr const char *kBtimeStore = "user.ceph.snap.btime";

// --- posix_tree.cpp ---

// How the layer's housekeeping opens a directory it walks: for reading,
// never through a link, never waiting (a FIFO put in its place).
inline constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Whether two statuses are of the same object.
inline bool same_object(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies the entries of directory src into the empty directory dst, leaving
// out every entry named skip at any depth and the directory exclude (the
// one holding dst) wherever it is; dst's own metadata is left alone. Both
// held; with the process's identity. 0 or a negated errno.
int copy_tree(int src, int dst, std::string_view skip, const struct stat &exclude);

// Owner, extended attributes, mode and times of directory src onto dst, and
// attribute extra_name (unless null) set to extra_value. 0 or a negated errno.
int copy_dir_meta(int src, int dst, const char *extra_name, std::string_view extra_value);

// Removes the directory dir (held, named name in parent) and everything
// below it, never following a link; 0 or a negated errno.
int remove_tree(int parent, const std::string &name, UniqueFd dir);

// --- posix_dir.cpp ---

class DirReader;

// A directory stream as the layer hands it out.
struct Stream {
	Stream();
	~Stream();
	std::unique_ptr<DirReader> dir; // reads the directory (see posix_dir.cpp); none for
				     // a snapshot directory not on disk
	UniqueFd origin;             // the descriptor the stream was made from
	std::string hide;            // a name left out of the listing ("" for none)
	bool work = false;           // leaves out the snapshot machinery's work names
	// With emulation, a directory not known as a snapshot directory that
	// lists a work name is judged (once) by the object: reached through a
	// link, it may be one.
	const ConnState *judge = nullptr;
	int judged_snapdir = -1;     // -1: not judged yet
	std::vector<struct dirent> extra; // entries listed after the real ones
	size_t next_extra = 0;
};

// A stream over the directory open at dirfd; info describes it when it lies
// below a snapshot directory. NULL with errno set on failure.
std::unique_ptr<Stream> open_stream(const ConnState &st, int dirfd, const FdInfo *info);

// The next entry, or NULL at the end (errno 0) or on failure.
struct dirent *next_entry(Stream &s);

// --- posix_identity.cpp ---

// Runs the calling thread with the connection user's file-system identity,
// and no effective capability, when the process is root and the user is
// not; restores both when it ends.
class UserScope {
public:
	explicit UserScope(const connection_struct *conn);
	~UserScope();
	UserScope(const UserScope &) = delete;
	UserScope &operator=(const UserScope &) = delete;
	bool ok() const { return ok_; }

private:
	bool active_ = false;
	bool ok_ = true;
};

// Runs the calling thread with the process's own file-system identity and
// capabilities for the layer's housekeeping, inside a UserScope; restores
// the user's after.
class ProcessScope {
public:
	ProcessScope();
	~ProcessScope();
	ProcessScope(const ProcessScope &) = delete;
	ProcessScope &operator=(const ProcessScope &) = delete;

private:
	bool active_ = false;
};

} // namespace kolvar::posix
