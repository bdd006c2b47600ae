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

DirReader::DirReader(UniqueFd fd) : fd_(std::move(fd))
{
	// Room for a whole struct dirent past the last record, for a caller
	// that copies one.
	buf_.reset(new char[kBufSize + sizeof(struct dirent)]);
}

bool DirReader::open_fresh(int fd, std::unique_ptr<DirReader> &out)
{
	UniqueFd fresh(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fresh)
		return false;
	out = std::make_unique<DirReader>(std::move(fresh));
	return true;
}

struct dirent *DirReader::next()
{
	if (pos_ >= len_) {
		long n = syscall(SYS_getdents64, fd_.get(), buf_.get(), kBufSize);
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
	int fd = fd_.release();
	return fd >= 0 ? ::close(fd) : 0;
}

} // namespace kolvar::posix
