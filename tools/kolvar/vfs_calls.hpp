// The file-system actions the commands are made of, each one call (or one
// loop of calls) down the chain. Failures throw ActionFailed naming the path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "interrupt.hpp"
#include "share.hpp"

namespace kolvar::cli {

// Times to set: access and modification, the others left as they are.
smb_file_time file_times(const struct timespec &atime, const struct timespec &mtime);

struct stat vfs_lstat(Share &share, const SharePath &path);
struct stat vfs_stat(Share &share, const SharePath &path);
// Nothing when the object does not exist; other failures throw.
std::optional<struct stat> vfs_lstat_if_exists(Share &share, const SharePath &path);

// The names in a directory except "." and "..", in the reader's order.
std::vector<std::string> vfs_list(Share &share, const SharePath &dir);

std::string vfs_readlink(Share &share, const SharePath &path);

// Extended attributes of an object (not following a final link where the
// chain does not).
std::vector<std::string> vfs_xattr_names(Share &share, const SharePath &path);
std::string vfs_getxattr(Share &share, const SharePath &path, const std::string &name);

// An object opened through the chain as the host opens it for a client: a
// file record whose descriptor came from openat. Closed at scope end.
class OpenFile {
public:
	OpenFile(Share &share, const SharePath &path, int flags, mode_t mode = 0);
	// name (one component, or "." for dir itself) in the directory open as
	// dir; path is the share path messages name.
	OpenFile(Share &share, OpenFile &dir, const std::string &name, const SharePath &path,
		 int flags, mode_t mode = 0);
	~OpenFile();
	OpenFile(const OpenFile &) = delete;
	OpenFile &operator=(const OpenFile &) = delete;

	files_struct *fsp() { return fsp_; }
	const SharePath &path() const { return path_; }

	// Up to n bytes at offset; 0 at the end.
	size_t read(void *buf, size_t n, off_t offset);
	void write_all(const void *buf, size_t n, off_t offset);
	void sync();
	// The status of the open object, asked on its descriptor (once: the
	// answer is kept, for an object opened only to be read).
	struct stat status();
	// Its extended attributes, asked on the descriptor.
	std::vector<std::string> xattr_names();
	std::string getxattr(const std::string &name);
	void set_mode(mode_t mode);
	void set_owner(uid_t uid, gid_t gid);
	// Access and modification times of st.
	void set_times(const struct stat &st);
	// Close now, reporting a failure (the destructor cannot).
	void close();

private:
	// The record for name made and opened relative to base.
	void open(files_struct *base, smb_filename *name, int flags, mode_t mode);

	Share &share_;
	SharePath path_;
	MEM_CTX *ctx_;
	files_struct *fsp_;
	std::optional<struct stat> status_;
};

// A file opened for reading its bytes: opened without blocking (a FIFO
// would wait for a writer, a device may never answer) and refused, with a
// message naming its type, unless the descriptor is a regular file.
// known_regular: the caller's status of the name said so (it is checked on
// the descriptor all the same).
std::unique_ptr<OpenFile> open_regular(Share &share, const SharePath &path,
				       bool known_regular = false);

// Whether two regular files of the share hold the same bytes.
bool same_content(Share &share, const SharePath &a, const SharePath &b);

// The size of the chunks a copy moves, and a buffer of it left unfilled
// (a zero-filled MiB costs more than reading a small file).
inline constexpr size_t kCopyChunk = 1 << 20;
inline std::unique_ptr<char[]> copy_buffer()
{
	return std::make_unique_for_overwrite<char[]>(kCopyChunk);
}

// Every byte of an open file, handed to sink in chunks.
template <typename Sink> void vfs_read_all(OpenFile &file, Sink &&sink)
{
	auto buf = copy_buffer();
	off_t offset = 0;
	for (;;) {
		check_interrupted();
		size_t got = file.read(buf.get(), kCopyChunk, offset);
		if (got == 0)
			return;
		sink(buf.get(), got);
		offset += static_cast<off_t>(got);
	}
}

} // namespace kolvar::cli
