// The tests' own view of the file system below a road, independent of the
// layers under test: it builds trees, takes and removes snapshots, and
// reads what the snapshot paths really hold. Paths are absolute, as the
// file system names them; "DIR/.snap/NAME" is snapshot NAME of DIR, and
// "DIR/.snap/_NAME_INODE" the one of ancestor INODE that holds DIR.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

namespace cephtest {

class Admin {
public:
	virtual ~Admin() = default;

	// Each of these throws std::runtime_error naming the path on failure.
	virtual void mkdirs(const std::string &path, mode_t mode = 0755) = 0;
	virtual void write(const std::string &path, const std::string &data) = 0;
	virtual std::string read(const std::string &path) = 0;
	virtual void unlink(const std::string &path) = 0;
	virtual void chmod(const std::string &path, mode_t mode) = 0;
	virtual void mksnap(const std::string &dir, const std::string &name) = 0;
	virtual void rmsnap(const std::string &dir, const std::string &name) = 0;
	// Every name in a directory but "." and "..", sorted; a live
	// directory does not list its snapshot directory.
	virtual std::vector<std::string> list(const std::string &path) = 0;
	// Size, mode, owner, times and inode of path itself (no link followed).
	virtual struct stat stat(const std::string &path) = 0;
	virtual bool exists(const std::string &path) = 0;
	virtual std::string xattr(const std::string &path, const std::string &name) = 0;
	virtual bool has_xattr(const std::string &path, const std::string &name) = 0;
	virtual void set_xattr(const std::string &path, const std::string &name,
			       const std::string &value) = 0;
	// The birth time of a snapshot entry DIR/.snap/ENTRY.
	virtual timespec btime(const std::string &snap_entry) = 0;
	// Removes a tree whose snapshots are removed already.
	virtual void remove_tree(const std::string &path) = 0;
};

// A birth time in its stored text form, "SECONDS.NANOSECONDS".
timespec parse_btime(const std::string &text);

// "@GMT-%Y.%m.%d-%H.%M.%S" of a Unix time, in UTC.
std::string gmt_label(time_t secs);

} // namespace cephtest
