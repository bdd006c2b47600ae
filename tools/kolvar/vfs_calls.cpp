#include "vfs_calls.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>

#include <kolvar/services.h>

namespace kolvar::cli {
namespace {

struct stat stat_with(Share &share, const SharePath &path,
		      int (*call)(vfs_handle_struct *, smb_filename *))
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), path);
	if (call(share.top(), name) != 0)
		fail(errno, path);
	return name->st;
}

} // namespace

smb_file_time file_times(const struct timespec &atime, const struct timespec &mtime)
{
	smb_file_time ft {};
	ft.atime = atime;
	ft.mtime = mtime;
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
		if (e.err() == ENOENT)
			return std::nullopt;
		throw;
	}
}

std::vector<std::string> vfs_list(Share &share, const SharePath &dir)
{
	Frame frame;
	smb_filename *name = share.fname(frame.ctx(), dir);
	smb_Dir *handle = OpenDir(frame.ctx(), share.conn(), name, nullptr, 0);
	if (handle == nullptr)
		fail(errno, dir);
	std::vector<std::string> names;
	long offset = 0;
	char *talloced = nullptr;
	while (const char *entry = ReadDirName(handle, &offset, nullptr, &talloced)) {
		std::string_view text(entry);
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
	return std::string(buf.data(), static_cast<size_t>(n));
}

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
	fsp_ = static_cast<files_struct *>(memctx_zalloc(ctx_, sizeof *fsp_));
	if (fsp_ == nullptr) {
		memctx_free(ctx_);
		throw std::bad_alloc();
	}
	fsp_->conn = share.conn();
	fsp_->fsp_name = name;
	fsp_->fd = -1;
	fsp_->fsp_flags.is_directory = (flags & O_DIRECTORY) != 0;
	fsp_->fsp_flags.can_read = (flags & O_ACCMODE) != O_WRONLY;
	fsp_->fsp_flags.can_write = (flags & O_ACCMODE) != O_RDONLY;
	name->fsp = fsp_;

	int fd = smb_vfs_call_openat(share.top(), share.cwd(), name, fsp_, flags, mode);
	if (fd < 0) {
		int err = errno;
		memctx_free(ctx_);
		fail(err, path);
	}
	fsp_->fd = fd;
}

OpenFile::~OpenFile()
{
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
	fsp_->fd = -1;
	if (rc != 0)
		fail(err, path_);
}

size_t OpenFile::read(void *buf, size_t n, off_t offset)
{
	for (;;) {
		ssize_t got = smb_vfs_call_pread(share_.top(), fsp_, buf, n, offset);
		if (got >= 0)
			return static_cast<size_t>(got);
		if (errno != EINTR)
			fail(errno, path_);
	}
}

void OpenFile::write_all(const void *buf, size_t n, off_t offset)
{
	auto *bytes = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t put = smb_vfs_call_pwrite(share_.top(), fsp_, bytes, n, offset);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			fail(put < 0 ? errno : EIO, path_);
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

void OpenFile::set_mode(mode_t mode)
{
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
