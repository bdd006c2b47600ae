// The administration view of a share on local snapshot emulation: plain
// system calls on the share's directory, the on-disk layout of the
// emulation read directly, and snapshots taken and removed the only way
// the emulation offers, by mkdir and rmdir of DIR/.snap/NAME through a
// connection of its own to a share on the same directory.
#pragma once

#include <memory>
#include <optional>

#include <kolvar/connection.hpp>

#include "admin.hpp"

namespace cephtest {

class LocalAdmin final : public Admin {
public:
	// root: the share's directory; share: a share on root whose chain is
	// the posix layer alone, with snapshot emulation on. Throws
	// kolvar::Error when it cannot connect.
	LocalAdmin(std::string root, const std::string &share);
	~LocalAdmin() override;
	LocalAdmin(const LocalAdmin &) = delete;
	LocalAdmin &operator=(const LocalAdmin &) = delete;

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
	// "user.ceph.snap.btime" of the snapshot the entry stands for.
	timespec btime(const std::string &snap_entry) override;
	void remove_tree(const std::string &path) override;

private:
	// An ancestor's snapshot as an entry of dir's snapshot directory shows
	// it: the snapshot's own directory and dir's place in its copy.
	struct AncestorSnap {
		std::string snapshot;
		std::string copy_of_dir;
	};
	std::optional<AncestorSnap> ancestor_snap(const std::string &dir,
						  const std::string &entry) const;
	// Where path is on disk: every "_NAME_INODE" below a ".snap" rewritten.
	std::string on_disk(const std::string &path) const;
	// The directories above dir up to the root, nearest first.
	std::vector<std::string> ancestors(const std::string &dir) const;
	// mkdir (or rmdir) of dir/.snap/name through the connection.
	void snap_call(const std::string &dir, const std::string &name, bool remove);

	std::string root_;
	std::unique_ptr<kolvar::Connection> conn_;
};

} // namespace cephtest
