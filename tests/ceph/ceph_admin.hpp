// The tests' own view of the sandbox cluster: a libcephfs mount of its
// own, independent of the layers under test, to build trees, take
// snapshots and read what the snapshot paths really hold.
#pragma once

#define _FILE_OFFSET_BITS 64
#include <cephfs/libcephfs.h>

#include <ctime>
#include <string>
#include <vector>

namespace cephtest {

// Where the sandbox is: KOLVAR_CEPH_DIR (its directory) and, for the
// posix road, KOLVAR_CEPH_MOUNT (its ceph-fuse mount). Empty when unset.
std::string sandbox_dir();
std::string sandbox_mount();

class Admin {
public:
	// Mounts the file system as client kolvar of the sandbox in dir; throws
	// std::runtime_error on failure.
	explicit Admin(const std::string &dir);
	~Admin();
	Admin(const Admin &) = delete;
	Admin &operator=(const Admin &) = delete;

	// Each of these throws std::runtime_error naming the path on failure.
	void mkdirs(const std::string &path, mode_t mode = 0755);
	void write(const std::string &path, const std::string &data);
	std::string read(const std::string &path);
	void unlink(const std::string &path);
	void chmod(const std::string &path, mode_t mode);
	void mksnap(const std::string &dir, const std::string &name);
	void rmsnap(const std::string &dir, const std::string &name);
	// Every name in a directory but "." and "..", sorted.
	std::vector<std::string> list(const std::string &path);
	struct ceph_statx stat(const std::string &path);
	bool exists(const std::string &path);
	std::string xattr(const std::string &path, const std::string &name);
	bool has_xattr(const std::string &path, const std::string &name);
	void set_xattr(const std::string &path, const std::string &name, const std::string &value);
	// "ceph.snap.btime" of a snapshot entry.
	timespec btime(const std::string &snap_entry);
	// Removes a tree, which must hold no snapshots.
	void remove_tree(const std::string &path);

	ceph_mount_info *get() const { return m_; }

private:
	ceph_mount_info *m_ = nullptr;
};

// "@GMT-%Y.%m.%d-%H.%M.%S" of a Unix time, in UTC.
std::string gmt_label(time_t secs);

} // namespace cephtest
