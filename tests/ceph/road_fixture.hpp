// Tests that run on the sandbox cluster along both roads to it: the
// cephfs layer (libcephfs) and the posix layer over the ceph-fuse mount,
// each with orvane stacked on top, through a kolvar::Connection.
//
// Without KOLVAR_CEPH_DIR every test skips itself; without
// KOLVAR_CEPH_MOUNT the posix road does. Each test works in a directory
// of its own below the process's base directory and removes its
// snapshots and its tree afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/services.h>

#include "ceph_admin.hpp"

namespace cephtest {

// cephfs_alone: the cephfs layer with nothing above it.
enum class Road { cephfs, posix, cephfs_alone };

std::string road_name(const testing::TestParamInfo<Road> &info);

// What a chain call returned: its result and the errno it left.
struct Outcome {
	long rc;
	int err;
};

class RoadTest : public testing::TestWithParam<Road> {
protected:
	void SetUp() override;
	void TearDown() override;

	Admin &admin();
	// The connection of this road, acting as root (opened once per road).
	kolvar::Connection &conn();
	// A connection of this road acting as another user; closed at the end.
	kolvar::Connection &conn_as(uid_t uid, gid_t gid);

	// rel below the test's directory, as the share sees it and as CephFS does.
	std::string rel(const std::string &name = "") const;
	std::string ceph(const std::string &name = "") const;

	// A snapshot of rel-directory dir, removed at the end; its birth time.
	timespec snap(const std::string &dir, const std::string &name);
	// The stamp of a snapshot as a client sends it.
	static NTTIME twrp_of(timespec btime);

	// Chain calls on the top of c (default: conn()).
	smb_filename *fname(const std::string &path, NTTIME twrp = 0);
	files_struct *open_fsp(kolvar::Connection &c, const std::string &path, NTTIME twrp,
			       bool is_dir, Outcome *out = nullptr);
	void close_fsp(kolvar::Connection &c, files_struct *fsp);
	Outcome stat(const std::string &path, NTTIME twrp, struct stat *st);
	std::optional<std::string> read(const std::string &path, NTTIME twrp, int *err = nullptr);
	std::optional<std::vector<std::string>> list(const std::string &path, NTTIME twrp,
						     int *err = nullptr);
	// Previous-version labels of an open object, sorted; nothing on failure.
	std::optional<std::vector<std::string>> labels(kolvar::Connection &c,
						       const std::string &path, bool is_dir,
						       int *err = nullptr);
	// Labels made from the birth times of the entries of a CephFS
	// snapshot directory, read with libcephfs, sorted.
	std::vector<std::string> expected_labels(const std::string &ceph_snapdir);

	MEM_CTX *mem() const { return mem_; }

private:
	std::string dir_;
	MEM_CTX *frame_ = nullptr;
	MEM_CTX *mem_ = nullptr;
	std::vector<std::pair<std::string, std::string>> snaps_;
	std::unique_ptr<kolvar::Connection> other_;
};

} // namespace cephtest
