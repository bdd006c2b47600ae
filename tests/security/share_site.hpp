// A share to attack: a private tree on one road, opened as a kolvar
// connection with orvane stacked on its bottom layer, plus a view of the
// same tree from outside the layers for digests.
//
//   Emulation  "orvane posix" on a fresh temporary directory with
//              posix:emulate snapshots = yes (needs no cluster)
//   CephFS     "orvane cephfs" on a directory of the sandbox cluster named
//              by KOLVAR_CEPH_DIR
//   PosixFuse  "orvane posix" on the same kind of directory reached through
//              the ceph-fuse mount KOLVAR_CEPH_MOUNT
//
// Trees are built and snapshots taken through the chain itself with no
// stamp, as a client of the live tree would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/services.h>

#include "tree_digest.hpp"

namespace security {

enum class Road { Emulation, CephFS, PosixFuse };
const char *road_name(Road r);

// Why a road cannot run here (its environment variable is unset), or nothing.
std::optional<std::string> road_unavailable(Road r);

// The sandbox's directory and ceph-fuse mount; empty when unset.
std::string ceph_dir();
std::string ceph_mount();

// Runs a shell command line; its exit status and stdout and stderr together.
std::pair<int, std::string> run_command(const std::string &cmd);

class Site {
public:
	// Opens a share on a new empty tree of road as who. Throws on failure.
	explicit Site(Road road, const kolvar::Identity &who = kolvar::Identity::current());
	~Site();
	Site(const Site &) = delete;
	Site &operator=(const Site &) = delete;

	Road road() const { return road_; }
	kolvar::Connection &conn() { return *conn_; }
	vfs_handle_struct *top() { return conn_->top(); }
	files_struct *cwd() { return conn_->conn()->cwd_fsp; }
	int service() const { return service_; }
	// The share's root as the bottom layer sees it (a local path or a CephFS path).
	const std::string &root() const { return root_; }
	// Where the share's root is on the local file system: the emulation's
	// directory, or the ceph-fuse path; empty for the CephFS road.
	std::string local_root() const;

	// A tree beside the share, holding "secret" ("outside secret") and
	// sub/deeper, that no request on the share may read or change: its path
	// as the bottom layer sees it, and on the local file system (empty for
	// the CephFS road).
	const std::string &outside() const { return outside_; }
	std::string local_outside() const;
	std::string digest_outside();

	// Writes a kolvar configuration with one section "share" for this share
	// (chain, the road's own options, then extra lines) and returns its path.
	std::string kolvar_config(const std::string &chain, const std::string &extra = "");
	// A private local directory, removed with the site.
	const std::string &scratch() const { return temp_; }

	// The names in a directory of the share as the bottom layer lists them.
	std::vector<std::string> list(const std::string &dir);

	// Registers a snapshot made some other way (kolvar) for removal; its stamp.
	NTTIME adopt_snapshot(const std::string &dir, const std::string &name);

	// Another connection to the same share acting as who.
	std::unique_ptr<kolvar::Connection> connect_as(const kolvar::Identity &who);

	// A path record owned by the site.
	smb_filename *fname(const std::string &path, NTTIME twrp = 0);

	// Live-tree building through the chain; each throws on failure.
	void mkdir(const std::string &path, mode_t mode = 0755);
	void write(const std::string &path, const std::string &data, mode_t mode = 0644);
	void set_xattr(const std::string &path, const std::string &name, const std::string &value);
	void symlink(const std::string &target, const std::string &path);

	// A snapshot NAME of directory dir (mkdir of dir/.snap/NAME), removed by
	// the destructor; the stamp that selects it, from its birth time.
	NTTIME snapshot(const std::string &dir, const std::string &name);
	void remove_snapshot(const std::string &dir, const std::string &name);

	// The file's contents through the chain, with stamp twrp; nothing on failure.
	std::optional<std::string> read(const std::string &path, NTTIME twrp, int *err = nullptr);

	// The whole share as seen from outside the layers.
	std::string digest();

private:
	void remove_tree();
	void make_outside();

	Road road_;
	int service_ = -1;
	std::string root_;
	std::string temp_;          // a private local temporary directory
	std::string outside_;
	ceph_mount_info *admin_ = nullptr;
	MEM_CTX *mem_ = nullptr;
	MEM_CTX *frame_ = nullptr; // the per-request context of the site's calls
	std::vector<std::pair<std::string, std::string>> snaps_;
	std::unique_ptr<kolvar::Connection> conn_;
};

} // namespace security
