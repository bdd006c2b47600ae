// Reading a directory with raw getdents64 on a descriptor of its own: no
// stream of the C library, whose set-up costs three more system calls per
// listing (a status read and two fcntl calls).
#pragma once

#include <cstring>
#include <memory>

#include "posix_private.hpp"

namespace kolvar::posix {

class DirReader {
public:
	// Reads the directory open at fd, which it owns (opened for reading).
	explicit DirReader(UniqueFd fd);

	// A reader of a fresh descriptor of the directory open at fd (which
	// may be open for its path only). false with errno set on failure.
	static bool open_fresh(int fd, std::unique_ptr<DirReader> &out);

	// A reader of the descriptor fd itself, which the caller keeps open
	// longer and reads through nothing else: a directory just opened. Open
	// for its path only, it is opened afresh at the first read.
	static std::unique_ptr<DirReader> borrow(int fd);

	int fd() const { return fd_; }

	// The next entry, or NULL at the end (errno 0) or on failure (errno set).
	struct dirent *next();

	// Closes the descriptor owned, if any; 0, or -1 with errno.
	int close();

private:
	DirReader();

	int fd_ = -1;            // the descriptor read
	UniqueFd owned_;         // fd_ when it is the reader's own
	bool read_yet_ = false;
	std::unique_ptr<char[]> buf_;
	long len_ = 0;
	long pos_ = 0;
};

// Calls fn(name) for every entry of the directory open at fd but "." and
// ".." until fn returns nonzero, which is returned; 0 at the end, or a
// negated errno.
template <typename Fn> int for_each_entry(int fd, Fn &&fn)
{
	std::unique_ptr<DirReader> dir;
	if (!DirReader::open_fresh(fd, dir))
		return -errno;
	for (;;) {
		errno = 0;
		struct dirent *de = dir->next();
		if (de == nullptr)
			return errno != 0 ? -errno : 0;
		if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
			continue;
		if (int rc = fn(de))
			return rc;
	}
}

} // namespace kolvar::posix
