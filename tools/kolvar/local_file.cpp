/*
 * Wraps local descriptors for copying, with failures thrown as ActionFailed carrying the path. A
 * writer creates its temporary in the constructor, takes any number of writes, and replaces the
 * target only in commit; destruction without a commit removes the temporary. Interrupted calls
 * consult the noted signal, so a copy unwinds through these destructors.
 */
#include <poll.h>
#include "local_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "interrupt.hpp"

namespace kolvar::cli {

AtomicLocalFile::AtomicLocalFile(std::string target) : target_(std::move(target))
{
	// mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer. Keeping
	// the target's directory lets the later rename stay on one file system.
	std::vector<char> name(target_.begin(), target_.end());
	const std::string suffix = ".kolvar-XXXXXX";
	name.insert(name.end(), suffix.begin(), suffix.end());
	name.push_back('\0');
	fd_ = mkostemp(name.data(), O_CLOEXEC);
	if (fd_ < 0)
		throw ActionFailed(errno, target_);
	temp_ = name.data();
}

AtomicLocalFile::~AtomicLocalFile()
{
	if (fd_ >= 0)
		::close(fd_);
	if (!temp_.empty())
		::unlink(temp_.c_str());
}

void AtomicLocalFile::write(const char *data, std::size_t n)
{
	while (n > 0) {
		ssize_t put = ::write(fd_, data, n);
		if (put < 0 && errno == EINTR) {
			check_interrupted();
			continue;
		}
		if (put < 0)
			throw ActionFailed(errno, target_);
		// A write may take fewer bytes than asked, so the loop goes on with the rest.
		data += put;
		n -= static_cast<std::size_t>(put);
	}
}

void AtomicLocalFile::commit(mode_t source_mode)
{
	// The umask can be read only by setting it, so it is put back at once. With mask 022, mode
	// 0666 becomes 0644.
	mode_t mask = umask(0);
	umask(mask);
	if (fchmod(fd_, source_mode & 0777 & ~mask) != 0 || fsync(fd_) != 0)
		throw ActionFailed(errno, target_);
	int rc = ::close(fd_);
	// Cleared before the result is checked, so the destructor cannot close the descriptor again.
	fd_ = -1;
	if (rc != 0 || rename(temp_.c_str(), target_.c_str()) != 0)
		throw ActionFailed(errno, target_);
	temp_.clear();
}

LocalReader::LocalReader(std::string path) : path_(std::move(path))
{
	fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd_ < 0 && errno == EINTR)
		check_interrupted();
	if (fd_ < 0)
		throw ActionFailed(errno, path_);
	struct stat st {};
	// Opening a directory read-only succeeds, so it is refused here. The error is kept in err
	// because close may change errno.
	int err = fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
	if (err != 0) {
		::close(fd_);
		throw ActionFailed(err, path_);
	}
	mode_ = st.st_mode & 07777;
}

LocalReader::~LocalReader()
{
	::close(fd_);
}

std::size_t LocalReader::read(char *buf, std::size_t n)
{
	for (;;) {
		// A signal that lands between the last check and a read that then
		// blocks (a pipe or FIFO with nothing to read yet) would be lost:
		// wait for input in short steps, checking in between.
		check_interrupted();
		struct pollfd pfd {fd_, POLLIN, 0};
		if (int ready = ::poll(&pfd, 1, 200); ready <= 0) {
			if (ready < 0 && errno != EINTR)
				throw ActionFailed(errno, path_);
			continue; // nothing yet, or a signal: look again
		}
		ssize_t got = ::read(fd_, buf, n);
		if (got >= 0)
			return static_cast<std::size_t>(got);
		if (errno != EINTR)
			throw ActionFailed(errno, path_);
		check_interrupted();
	}
}

} // namespace kolvar::cli
