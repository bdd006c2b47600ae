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

struct DirCloser {
	void operator()(DIR *d) const
	{
		int saved = errno;
		::closedir(d);
		errno = saved;
	}
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// What the layer knows of a descriptor opened below a snapshot directory.
struct FdInfo {
	bool snapdir = false;   // the snapshot directory itself
	std::string dir;        // the directory whose snapshot directory it is in
	std::string btime_src;  // for a snapshot entry: the path holding its birth time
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

// A connection's state, in handle->data.
struct ConnState {
	UniqueFd cwd;           // the current directory; also conn->cwd_fsp->fd
	std::string root;       // real path of the share root
	bool wide_links = false; // "wide links": paths may lead out of the share
	UniqueFd root_fd;       // the share root, base of the containment checks
	bool emulate = false;   // "posix:emulate snapshots"
	std::string snapdir;    // "ceph:snapdir"
	// With emulation: the path of cwd, read when it was entered, names no
	// snapshot directory. The layer refuses every change that would give a
	// directory that name, so a path below cwd that names none is live.
	bool cwd_plain = false;
	DirMemo last_dir;       // see split_by_text; cleared when cwd changes
	std::unordered_map<int, FdInfo> snap_fds; // descriptors below a snapshot directory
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
int resolve(ConnState &st, const files_struct *dirfsp, const char *path, Target &out);

// Notes whether the current directory's path names a snapshot directory;
// called whenever st.cwd changes.
void note_cwd(ConnState &st);

// The snapshot information of a target, for descriptors opened on it.
FdInfo fd_info_of(const Target &t);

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

// Unless wide links are allowed: -EACCES when t, resolved as an operation
// treating its last component as last does, would leave the share; other
// failures of the resolution as they are. On success t may be pointed at
// the checked descriptor, which keep then holds. 0 or a negated errno.
int contain(const ConnState &st, Target &t, Last last, UniqueFd &keep);

// --- posix_snapshots.cpp ---

// Create DIR/<snapdir> when DIR is a directory and it is missing, with DIR's
// owner and mode (kept in step on every call). ds: the status of DIR.
void ensure_snapdir(const ConnState &st, const std::string &dir, const struct stat &ds);

// Parse "_NAME_INODE"; false for any other name.
bool parse_ancestor_entry(std::string_view entry, std::string &name, ino_t &ino);

// The ancestor (within the share) with inode ino of real directory dir, or "".
std::string find_ancestor(const ConnState &st, const std::string &dir, ino_t ino);

// The _NAME_INODE entries of dir's snapshot directory.
std::vector<struct dirent> ancestor_entries(const ConnState &st, const std::string &dir);

// mkdir and rmdir of DIR/<snapdir>/NAME; 0 or a negated errno.
int take_snapshot(const ConnState &st, const Target &t);
int remove_snapshot(const ConnState &st, const Target &t);

// The birth-time attribute as read through the layer, and where it is kept.
inline constexpr const char *kBtimeXattr = "ceph.snap.btime";
inline constexpr const char *kBtimeStore = "user.ceph.snap.btime";

// --- posix_dir.cpp ---

// A directory stream as the layer hands it out.
struct Stream {
	UniqueDir dir;               // a fresh descriptor of the directory
	UniqueFd origin;             // the descriptor the stream was made from
	std::string hide;            // a name left out of the listing ("" for none)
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
