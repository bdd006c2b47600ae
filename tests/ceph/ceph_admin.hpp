// The administration view of the sandbox cluster: a libcephfs mount of its
// own, independent of the layers under test.
#pragma once

#define _FILE_OFFSET_BITS 64
#include <cephfs/libcephfs.h>

#include "admin.hpp"

namespace cephtest {

// Where the sandbox is: KOLVAR_CEPH_DIR (its directory) and, for the
// posix road, KOLVAR_CEPH_MOUNT (its ceph-fuse mount). Empty when unset.
std::string sandbox_dir();
std::string sandbox_mount();

class CephAdmin final : public Admin {
public:
	// Mounts the file system as client kolvar of the sandbox in dir; throws
	// std::runtime_error on failure.
	explicit CephAdmin(const std::string &dir);
	~CephAdmin() override;
	CephAdmin(const CephAdmin &) = delete;
	CephAdmin &operator=(const CephAdmin &) = delete;

	void mkdirs(const std::string &path, mode_t mode = 0755) override;
	void write(const std::string &path, const std::string &data) override;
	std::string read(const std::string &path) override;
	void unlink(const std::string &path) override;
	void chmod(const std::string &path, mode_t mode) override;
	void mksnap(const std::string &dir, const std::string &name) override;
	void rmsnap(const std::string &dir, const std::string &name) override;
	std::vector<std::string> list(const std::string &path) override;
	struct stat stat(const std::string &path) override;
	bool exists(const std::string &path) override;
	std::string xattr(const std::string &path, const std::string &name) override;
	bool has_xattr(const std::string &path, const std::string &name) override;
	void set_xattr(const std::string &path, const std::string &name,
		       const std::string &value) override;
	// "ceph.snap.btime" of the entry.
	timespec btime(const std::string &snap_entry) override;
	// CephFS refuses to remove a directory that still has snapshots.
	void remove_tree(const std::string &path) override;

	ceph_mount_info *get() const { return m_; }

private:
	ceph_mount_info *m_ = nullptr;
};

} // namespace cephtest
