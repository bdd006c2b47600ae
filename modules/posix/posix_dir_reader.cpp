#include "posix_dir_reader.hpp"

#include <sys/syscall.h>

#include <cstddef>

namespace kolvar::posix {
namespace {

// getdents64 fills its buffer with struct linux_dirent64, which has the
// layout of the C library's struct dirent on this system.
static_assert(offsetof(struct dirent, d_ino) == 0 && sizeof(dirent::d_ino) == 8);
static_assert(offsetof(struct dirent, d_off) == 8 && sizeof(dirent::d_off) == 8);
static_assert(offsetof(struct dirent, d_reclen) == 16 && offsetof(struct dirent, d_type) == 18 &&
	      offsetof(struct dirent, d_name) == 19);

constexpr long kBufSize = 32768;

} // namespace

DirReader::DirReader()
{
	// Room for a whole struct dirent past the last record, for a caller
	// that copies one.
	buf_.reset(new char[kBufSize + sizeof(struct dirent)]);
}

DirReader::DirReader(UniqueFd fd) : DirReader()
{
	fd_ = fd.get();
	owned_ = std::move(fd);
}

bool DirReader::open_fresh(int fd, std::unique_ptr<DirReader> &out)
{
	UniqueFd fresh(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fresh)
		return false;
	out = std::make_unique<DirReader>(std::move(fresh));
	return true;
}

std::unique_ptr<DirReader> DirReader::borrow(int fd)
{
	std::unique_ptr<DirReader> r(new DirReader());
	r->fd_ = fd;
	return r;
}

struct dirent *DirReader::next()
{
	if (pos_ >= len_) {
		long n = syscall(SYS_getdents64, fd_, buf_.get(), kBufSize);
		if (n < 0 && errno == EBADF && !read_yet_ && !owned_) {
			// Borrowed, and open for its path only.
			owned_.reset(openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
			if (!owned_)
				return nullptr;
			fd_ = owned_.get();
			n = syscall(SYS_getdents64, fd_, buf_.get(), kBufSize);
		}
		read_yet_ = true;
		if (n <= 0) {
			len_ = pos_ = 0;
			if (n == 0)
				errno = 0;
			return nullptr;
		}
		len_ = n;
		pos_ = 0;
	}
	auto *de = reinterpret_cast<struct dirent *>(buf_.get() + pos_);
	pos_ += de->d_reclen;
	return de;
}

int DirReader::close()
{
	int fd = owned_.release();
	return fd >= 0 ? ::close(fd) : 0;
}

} // namespace kolvar::posix
