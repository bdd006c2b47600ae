// restore's target in a local directory outside the share. A new file is
// made unnamed (O_TMPFILE) and linked in when complete, so nothing of it
// has a name before then; where the file system cannot, it is made under a
// temporary name as in the share and removed on every way out.
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "interrupt.hpp"
#include "restore_target.hpp"

namespace kolvar::cli {
namespace {

// The default reads errno at the time of the call, so callers that clean up first save it and pass
// it in.
[[noreturn]] void fail_local(const std::string &path, int err = errno)
{
	throw ActionFailed(err, path);
}

std::string dir_of(const std::string &path)
{
	// "/a" gives "/", "a" gives "." and "/x/y" gives "/x".
	auto slash = path.rfind('/');
	return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string temporary_name(const std::string &path)
{
	// The pid separates processes and the counter separates calls within one. The name lies in
	// path's own directory because rename cannot cross file systems.
	static std::atomic<unsigned> counter {0};
	return dir_of(path) + "/.kolvar-" + std::to_string(getpid()) + "-" +
	       std::to_string(counter++) + ".tmp";
}

// rc is the result of a chown just made, and errno must still be that call's. Errors that
// owner_not_ours accepts are passed over; others throw.
void keep_owner(int rc, const std::string &path)
{
	if (rc != 0 && !owner_not_ours(errno))
		fail_local(path);
}

// Owns the descriptor and, while temp_ is set, the temporary name; the destructor gives up both,
// so dropping the object before commit leaves the target untouched. All writes come before the one
// commit, which ends with fd_ at -1.
class LocalPending : public PendingFile {
public:
	explicit LocalPending(std::string path) : path_(std::move(path))
	{
		fd_ = ::open(dir_of(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
		if (fd_ >= 0)
			return;
		// These errors mean that no unnamed file can be made here; others are real failures. A
		// throwing constructor skips the destructor, but at both throws nothing has been opened or
		// created.
		if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
			fail_local(path_);
		temp_ = temporary_name(path_);
		fd_ = ::open(temp_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
		if (fd_ < 0)
			fail_local(path_);
	}

	~LocalPending() override
	{
		if (fd_ >= 0)
			::close(fd_);
		if (!temp_.empty())
			::unlink(temp_.c_str());
	}

	void write(const char *data, size_t n, off_t offset) override
	{
		// pwrite may take less than asked, so all three values advance together: 6 of 10 bytes
		// taken leaves 4 to write at offset + 6. A return of 0 sets no errno and would loop for
		// good, so it is reported as EIO.
		while (n > 0) {
			ssize_t put = ::pwrite(fd_, data, n, offset);
			if (put < 0 && errno == EINTR) {
				check_interrupted();
				continue;
			}
			if (put <= 0)
				fail_local(path_, put < 0 ? errno : EIO);
			data += put;
			n -= static_cast<size_t>(put);
			offset += put;
		}
	}

	void commit(const Keep &keep, bool sync) override
	{
		// Owner goes before mode, because chown can clear the setuid and setgid bits. All of this
		// works on the descriptor, before the file appears at its target name.
		keep_owner(fchown(fd_, keep.st.st_uid, keep.st.st_gid), path_);
		if (fchmod(fd_, keep.st.st_mode & 07777) != 0)
			fail_local(path_);
		for (const auto &a : keep.xattrs)
			if (fsetxattr(fd_, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
				throw ActionFailed(errno, path_, "cannot set " + a.name + ": " +
									 strerror(errno));
		// Set after the writes, which would change mtime again; the fsync that follows then covers
		// the attributes too.
		struct timespec times[2] = {keep.st.st_atim, keep.st.st_mtim};
		if (futimens(fd_, times) != 0 || (sync && fsync(fd_) != 0))
			fail_local(path_);
		if (temp_.empty())
			link_unnamed();
		else if (::rename(temp_.c_str(), path_.c_str()) != 0)
			fail_local(path_);
		// Cleared before anything below can throw, since the destructor would otherwise unlink a
		// name that is no longer ours. fd_ is reset before rc is checked for the same reason: it
		// must not be closed twice.
		temp_.clear();
		int rc = ::close(fd_);
		fd_ = -1;
		if (rc != 0)
			fail_local(path_);
	}

private:
	// Give the unnamed file its name: straight at the target when it is
	// free, else under a temporary name renamed over it at once.
	void link_unnamed()
	{
		// Following the /proc link names the open file without the privilege AT_EMPTY_PATH can
		// require. linkat does not replace an existing name, so EEXIST means there is something to
		// rename over.
		std::string proc = "/proc/self/fd/" + std::to_string(fd_);
		if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0)
			return;
		if (errno != EEXIST)
			fail_local(path_);
		std::string temp = temporary_name(path_);
		if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
			fail_local(path_);
		// temp is a local here, not temp_, so the destructor does not know it and a failed rename
		// has to remove it on the spot.
		if (::rename(temp.c_str(), path_.c_str()) != 0) {
			int err = errno;
			::unlink(temp.c_str());
			fail_local(path_, err);
		}
	}

	std::string path_;
	std::string temp_; // empty while the file is unnamed
	int fd_ = -1;
};

// Maps paths relative to root_ onto local ones and turns failed calls into ActionFailed.
class LocalTarget : public RestoreTarget {
public:
	explicit LocalTarget(std::string root) : root_(std::move(root)) {}

	std::string at(const std::string &rel) const
	{
		return rel == "." ? root_ : root_ + "/" + rel;
	}

	std::string shown(const std::string &rel) const override { return at(rel); }

	std::optional<struct stat> lstat_if_exists(const std::string &rel) override
	{
		struct stat st {};
		if (::lstat(at(rel).c_str(), &st) == 0)
			return st;
		// Only ENOENT counts as absent; errors such as EACCES or ENOTDIR throw.
		if (errno == ENOENT)
			return std::nullopt;
		fail_local(at(rel));
	}

	std::vector<std::string> list(const std::string &rel) override
	{
		std::vector<std::string> names;
		DIR *dir = opendir(at(rel).c_str());
		if (dir == nullptr)
			fail_local(at(rel));
		while (struct dirent *e = readdir(dir)) {
			// n points into the entry, which the next readdir may overwrite; emplace_back makes
			// the copy that lasts.
			std::string_view n = e->d_name;
			if (n != "." && n != "..")
				names.emplace_back(n);
		}
		closedir(dir);
		return names;
	}

	void mkdir(const std::string &rel) override
	{
		// Closed to other users until set_attributes gives the kept mode.
		if (::mkdir(at(rel).c_str(), 0700) != 0)
			fail_local(at(rel));
	}

	std::unique_ptr<PendingFile> create(const std::string &rel) override
	{
		return std::make_unique<LocalPending>(at(rel));
	}

	void symlink(const std::string &rel, const std::string &target, const Keep &keep) override
	{
		// symlink() refuses an existing name, so the link is made beside path and renamed over it.
		std::string path = at(rel), temp = temporary_name(path);
		if (::symlink(target.c_str(), temp.c_str()) != 0)
			fail_local(path);
		if (::rename(temp.c_str(), path.c_str()) != 0) {
			int err = errno;
			::unlink(temp.c_str());
			fail_local(path, err);
		}
		// lchown and AT_SYMLINK_NOFOLLOW act on the link itself, not on what it points to.
		keep_owner(lchown(path.c_str(), keep.st.st_uid, keep.st.st_gid), path);
		struct timespec times[2] = {keep.st.st_atim, keep.st.st_mtim};
		utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
	}

	void hardlink(const std::string &existing, const std::string &rel) override
	{
		std::string path = at(rel), temp = temporary_name(path);
		if (::link(at(existing).c_str(), temp.c_str()) != 0)
			fail_local(path);
		if (::rename(temp.c_str(), path.c_str()) != 0) {
			int err = errno;
			::unlink(temp.c_str());
			fail_local(path, err);
		}
	}

	void set_attributes(const std::string &rel, const Keep &keep) override
	{
		std::string path = at(rel);
		keep_owner(lchown(path.c_str(), keep.st.st_uid, keep.st.st_gid), path);
		if (::chmod(path.c_str(), keep.st.st_mode & 07777) != 0)
			fail_local(path);
		for (const auto &a : keep.xattrs)
			if (lsetxattr(path.c_str(), a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
				throw ActionFailed(errno, path, "cannot set " + a.name + ": " +
									strerror(errno));
		// Adding or removing entries changes a directory's mtime, so these times last only if its
		// contents are complete by now.
		struct timespec times[2] = {keep.st.st_atim, keep.st.st_mtim};
		if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
			fail_local(path);
	}

	void rename(const std::string &from, const std::string &to) override
	{
		if (::rename(at(from).c_str(), at(to).c_str()) != 0)
			fail_local(at(from));
	}

	void remove_tree(const std::string &rel) override
	{
		// lstat makes a link to a directory be unlinked, not descended into. A missing rel counts
		// as done.
		auto st = lstat_if_exists(rel);
		if (!st)
			return;
		if (S_ISDIR(st->st_mode)) {
			// Children go first, as rmdir needs an empty directory. list returns a finished copy
			// with its handle closed, so removal does not disturb the reading and deep trees do
			// not pile up open directories.
			for (const auto &name : list(rel))
				remove_tree(rel_child(rel, name));
			if (::rmdir(at(rel).c_str()) != 0)
				fail_local(at(rel));
		} else if (::unlink(at(rel).c_str()) != 0) {
			fail_local(at(rel));
		}
	}

private:
	std::string root_;
};

} // namespace

std::unique_ptr<RestoreTarget> local_target(const std::string &root)
{
	return std::make_unique<LocalTarget>(root);
}

} // namespace kolvar::cli
