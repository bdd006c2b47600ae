/*
 * Carries out single file-system actions through the share's VFS chain and turns a failing call
 * into an exception that names the path. The functions taking a path build an smb_filename on a
 * Frame for the length of the call; OpenFile keeps its name and file record in a memory context of
 * its own until it is destroyed. Calls that may be interrupted are repeated after
 * check_interrupted(), and attribute reads share one routine that finds the right buffer size.
 * open_regular() and same_content() are built from these pieces.
 */
#include "vfs_calls.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>

#include <kolvar/debug.h>
#include <kolvar/services.h>

#include "interrupt.hpp"
#include "output.hpp"

namespace kolvar::cli {
namespace {

// Level 3 of the debug log: each object kolvar asks the chain about.
void trace(const char *what, const SharePath &path)
{
	DBG_PLAIN(3, "kolvar: %s %s%s%s\n", what, path.rel.c_str(), path.token.empty() ? "" : " at ",
		  path.token.c_str());
}

struct stat stat_with(Share &share, const SharePath &path,
		      int (*call)(vfs_handle_struct *, smb_filename *))
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), path);
	// Logged before the call, so that logging cannot change the errno read after it.
	trace("status of", path);
	if (call(share.top(), name) != 0)
		fail(errno, path);
	// The call leaves its answer in name, which is allocated on the frame, so the status is
	// returned by value.
	return name->st;
}

} // namespace

smb_file_time file_times(const struct timespec &atime, const struct timespec &mtime)
{
	smb_file_time ft {};
	ft.atime = atime;
	ft.mtime = mtime;
	// UTIME_OMIT marks a time to be left alone; the zero from the initializer would be a real
	// time, the epoch.
	ft.ctime.tv_nsec = UTIME_OMIT;
	ft.create_time.tv_nsec = UTIME_OMIT;
	return ft;
}

struct stat vfs_lstat(Share &share, const SharePath &path)
{
	return stat_with(share, path, smb_vfs_call_lstat);
}

struct stat vfs_stat(Share &share, const SharePath &path)
{
	return stat_with(share, path, smb_vfs_call_stat);
}

std::optional<struct stat> vfs_lstat_if_exists(Share &share, const SharePath &path)
{
	try {
		return vfs_lstat(share, path);
	} catch (const ActionFailed &e) {
		// Only ENOENT means absent. Others, such as EACCES, go on to the caller, so an object that
		// cannot be examined is not taken for a missing one.
		if (e.err() == ENOENT)
			return std::nullopt;
		throw;
	}
}

std::vector<std::string> vfs_list(Share &share, const SharePath &dir)
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), dir);
	trace("listing", dir);
	smb_Dir *handle = OpenDir(frame.ctx(), share.conn(), name, nullptr, 0);
	if (handle == nullptr)
		fail(errno, dir);
	std::vector<std::string> names;
	long offset = 0;
	char *talloced = nullptr;
	while (const char *entry = ReadDirName(handle, &offset, nullptr, &talloced)) {
		std::string_view text(entry);
		// text is only a view of entry, so the name is copied into names before talloced is freed.
		if (text != "." && text != "..")
			names.emplace_back(text);
		memctx_free(talloced);
		talloced = nullptr;
	}
	return names;
}

std::string vfs_readlink(Share &share, const SharePath &path)
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), path);
	std::vector<char> buf(PATH_MAX + 1);
	int n = smb_vfs_call_readlinkat(share.top(), share.cwd(), name, buf.data(), buf.size());
	if (n < 0)
		fail(errno, path);
	// readlink does not terminate its result, so the length comes from n.
	return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {

// Ask a size-probing call (size 0 gives the size needed) until the value fits.
template <typename Call> std::string sized_read(const SharePath &path, Call &&call)
{
	// Most values and lists fit a page and take one call; a longer one is sized first.
	std::string page(4096, '\0');
	if (ssize_t got = call(page.data(), page.size()); got >= 0) {
		page.resize(static_cast<size_t>(got));
		return page;
	}
	// Only ERANGE says the buffer was too small; another error would not be cured by a larger one.
	if (errno != ERANGE)
		fail(errno, path);
	// The value can grow between the sizing call and the read, which then fails with ERANGE again
	// and is sized anew. The limit keeps a value that keeps changing from holding the loop
	// forever.
	for (int attempt = 0; attempt < 8; attempt++) {
		ssize_t need = call(nullptr, 0);
		if (need < 0)
			fail(errno, path);
		if (need == 0)
			return {};
		std::string buf(static_cast<size_t>(need), '\0');
		ssize_t got = call(buf.data(), buf.size());
		if (got >= 0) {
			// The value may also have shrunk since it was sized, so the string is cut to what was
			// read.
			buf.resize(static_cast<size_t>(got));
			return buf;
		}
		if (errno != ERANGE)
			fail(errno, path);
	}
	fail(ERANGE, path);
}

} // namespace

// The names of a NUL-separated attribute list.
std::vector<std::string> split_names(const std::string &list)
{
	std::vector<std::string> names;
	for (size_t start = 0; start < list.size();) {
		size_t end = list.find('\0', start);
		// The last name may lack its NUL. With "user.a\0user.b\0" the ends are 6 and 13, start
		// moves 0, 7, 14, and 14 is the size, so the loop stops.
		if (end == std::string::npos)
			end = list.size();
		if (end > start)
			names.push_back(list.substr(start, end - start));
		start = end + 1;
	}
	return names;
}

std::vector<std::string> vfs_xattr_names(Share &share, const SharePath &path)
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), path);
	return split_names(sized_read(path, [&](char *buf, size_t n) {
		return smb_vfs_call_listxattr(share.top(), name, buf, n);
	}));
}

std::string vfs_getxattr(Share &share, const SharePath &path, const std::string &attr)
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), path);
	return sized_read(path, [&](char *buf, size_t n) {
		return smb_vfs_call_getxattr(share.top(), name, attr.c_str(), buf, n);
	});
}

// The destructor does not run when a constructor throws, so each failure after memctx_new(), here
// and in open(), must free ctx_ itself.
OpenFile::OpenFile(Share &share, const SharePath &path, int flags, mode_t mode)
	: share_(share), path_(path), ctx_(memctx_new(nullptr)), fsp_(nullptr)
{
	if (ctx_ == nullptr)
		throw std::bad_alloc();
	smb_filename *name = nullptr;
	try {
		name = share.fname(ctx_, path); // may refuse the path
	} catch (...) {
		memctx_free(ctx_);
		throw;
	}
	open(share.cwd(), name, flags, mode);
}

OpenFile::OpenFile(Share &share, OpenFile &dir, const std::string &name, const SharePath &path,
		   int flags, mode_t mode)
	: share_(share), path_(path), ctx_(memctx_new(nullptr)), fsp_(nullptr)
{
	if (ctx_ == nullptr)
		throw std::bad_alloc();
	// The single component is resolved against dir's open descriptor, while path_ serves only the
	// log and messages; the two must name the same object.
	smb_filename *entry = synthetic_smb_fname(ctx_, name.c_str(), nullptr, nullptr, 0, 0);
	if (entry == nullptr) {
		memctx_free(ctx_);
		throw std::bad_alloc();
	}
	open(dir.fsp(), entry, flags, mode);
}

void OpenFile::open(files_struct *base, smb_filename *name, int flags, mode_t mode)
{
	// The record and its name both live in ctx_, so one memctx_free() releases them together.
	fsp_ = static_cast<files_struct *>(memctx_zalloc(ctx_, sizeof *fsp_));
	if (fsp_ == nullptr) {
		memctx_free(ctx_);
		throw std::bad_alloc();
	}
	fsp_->conn = share_.conn();
	fsp_->fsp_name = name;
	// Zero is a valid descriptor, so the zeroed record needs -1 to mean not open; close() and the
	// destructor test for it.
	fsp_->fd = -1;
	// O_TMPFILE holds O_DIRECTORY's bit, yet opens a file.
	fsp_->fsp_flags.is_directory = (flags & O_DIRECTORY) != 0 && (flags & O_TMPFILE) != O_TMPFILE;
	// O_RDONLY is 0 and cannot be tested as a bit, so each right is found by excluding the
	// opposite mode; O_RDWR gets both.
	fsp_->fsp_flags.can_read = (flags & O_ACCMODE) != O_WRONLY;
	fsp_->fsp_flags.can_write = (flags & O_ACCMODE) != O_RDONLY;
	name->fsp = fsp_;

	trace((flags & O_ACCMODE) == O_RDONLY ? "opening" : "opening for writing", path_);
	int fd = smb_vfs_call_openat(share_.top(), base, name, fsp_, flags, mode);
	if (fd < 0) {
		// Saved first, as freeing the context may change errno.
		int err = errno;
		memctx_free(ctx_);
		fail(err, path_);
	}
	fsp_->fd = fd;
}

OpenFile::~OpenFile()
{
	// Skips a descriptor that close() has already given up.
	if (fsp_->fd >= 0)
		smb_vfs_call_close(share_.top(), fsp_);
	memctx_free(ctx_);
}

void OpenFile::close()
{
	if (fsp_->fd < 0)
		return;
	int rc = smb_vfs_call_close(share_.top(), fsp_);
	int err = errno;
	// Marked closed even when the call failed, so the destructor does not close the same
	// descriptor number again.
	fsp_->fd = -1;
	if (rc != 0)
		fail(err, path_);
}

size_t OpenFile::read(void *buf, size_t n, off_t offset)
{
	for (;;) {
		// May return fewer bytes than asked for; a caller that wants more calls again with a later
		// offset.
		ssize_t got = smb_vfs_call_pread(share_.top(), fsp_, buf, n, offset);
		if (got >= 0)
			return static_cast<size_t>(got);
		if (errno != EINTR)
			fail(errno, path_);
		check_interrupted();
	}
}

void OpenFile::write_all(const void *buf, size_t n, off_t offset)
{
	auto *bytes = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t put = smb_vfs_call_pwrite(share_.top(), fsp_, bytes, n, offset);
		if (put < 0 && errno == EINTR) {
			check_interrupted();
			continue;
		}
		// A write of 0 bytes sets no errno and would repeat without end, so it is reported as EIO.
		if (put <= 0)
			fail(put < 0 ? errno : EIO, path_);
		// After a partial write the rest follows: 4 of 10 bytes written leaves 6, to go 4 bytes
		// further on.
		bytes += put;
		n -= static_cast<size_t>(put);
		offset += put;
	}
}

void OpenFile::sync()
{
	if (smb_vfs_call_fsync(share_.top(), fsp_) != 0)
		fail(errno, path_);
}

std::vector<std::string> OpenFile::xattr_names()
{
	return split_names(sized_read(path_, [&](char *buf, size_t n) {
		return smb_vfs_call_flistxattr(share_.top(), fsp_, buf, n);
	}));
}

std::string OpenFile::getxattr(const std::string &attr)
{
	return sized_read(path_, [&](char *buf, size_t n) {
		return smb_vfs_call_fgetxattr(share_.top(), fsp_, attr.c_str(), buf, n);
	});
}

struct stat OpenFile::status()
{
	// An object open for writing is asked afresh each time, since write_all() changes its size and
	// times.
	if (status_ && !fsp_->fsp_flags.can_write)
		return *status_;
	struct stat st {};
	if (smb_vfs_call_fstat(share_.top(), fsp_, &st) != 0)
		fail(errno, path_);
	status_ = st;
	return st;
}

void OpenFile::set_owner(uid_t uid, gid_t gid)
{
	if (smb_vfs_call_fchown(share_.top(), fsp_, uid, gid) != 0)
		fail(errno, path_);
}

namespace {

[[noreturn]] void not_regular(const SharePath &path, mode_t mode)
{
	fail(EINVAL, path, "not a regular file (a " + type_name(mode) + "), not read");
}

} // namespace

std::unique_ptr<OpenFile> open_regular(Share &share, const SharePath &path, bool known_regular)
{
	// Asked first so a special file is not even opened (opening some
	// devices has effects); asked again on the descriptor, which is what
	// is read, since the name may have been replaced in between.
	if (!known_regular) {
		struct stat before = vfs_stat(share, path);
		if (!S_ISREG(before.st_mode))
			not_regular(path, before.st_mode);
	}
	// O_NOCTTY keeps a terminal device, should the name lead to one, from becoming the process's
	// controlling terminal.
	auto file = std::make_unique<OpenFile>(share, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	struct stat st = file->status();
	// When this throws, the unique_ptr closes the descriptor on the way out.
	if (!S_ISREG(st.st_mode))
		not_regular(path, st.st_mode);
	return file;
}

bool same_content(Share &share, const SharePath &a, const SharePath &b)
{
	auto fa = open_regular(share, a), fb = open_regular(share, b);
	std::vector<char> ba(1 << 20), bb(1 << 20);
	for (off_t offset = 0;;) {
		size_t na = fa->read(ba.data(), ba.size(), offset);
		size_t nb = fb->read(bb.data(), bb.size(), offset);
		if (na != nb || memcmp(ba.data(), bb.data(), na) != 0)
			return false;
		// The lengths are equal by now, so 0 means both files have ended.
		if (na == 0)
			return true;
		offset += static_cast<off_t>(na);
	}
}

void OpenFile::set_mode(mode_t mode)
{
	// The mask lets a caller pass a whole st_mode: 0100644 & 07777 is 0644, without the file type
	// bits.
	if (smb_vfs_call_fchmod(share_.top(), fsp_, mode & 07777) != 0)
		fail(errno, path_);
}

void OpenFile::set_times(const struct stat &st)
{
	smb_file_time ft = file_times(st.st_atim, st.st_mtim);
	if (smb_vfs_call_fntimes(share_.top(), fsp_, &ft) != 0)
		fail(errno, path_);
}

} // namespace kolvar::cli
