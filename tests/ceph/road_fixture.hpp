// Tests of previous versions along the roads to a file system with
// snapshots, each with orvane stacked on top, through a kolvar::Connection:
// on the sandbox cluster the cephfs layer (libcephfs) and the posix layer
// over the ceph-fuse mount (ceph_site.cpp); locally the posix layer on its
// snapshot emulation (emulation_site.cpp). Each executable links one site.
//
// Each test works in a directory of its own below the site's base
// directory and removes its snapshots and its tree afterwards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/services.h>

#include "admin.hpp"

namespace cephtest {

// cephfs_alone: the cephfs layer with nothing above it; emulation: the
// posix layer on a local directory with snapshot emulation on.
enum class Road { cephfs, posix, cephfs_alone, emulation };

// The share of a road, and the road's name in test names.
const char *share_of(Road road);
std::string road_name(const testing::TestParamInfo<Road> &info);
void PrintTo(Road road, std::ostream *os);

// The roads this executable runs the shared suites on (defined by its site).
std::vector<Road> suite_roads();

// What the roads of one executable lead to, set up once for the process by
// the site's environment, which loads the shares' configuration.
class Site : public testing::Environment {
public:
	static Site *instance;

	// Why road cannot be run here; empty when it can.
	virtual std::string unavailable(Road road) const = 0;
	// Closes the connections and removes the base directory.
	void TearDown() override;

	std::unique_ptr<Admin> admin;
	// The share's root as the admin names it.
	std::string base;
	// One connection per road, opened on first use.
	std::map<Road, std::unique_ptr<kolvar::Connection>> conns;
};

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

	// name below the test's directory, as the share sees it and as the
	// admin does.
	std::string rel(const std::string &name = "") const;
	std::string real(const std::string &name = "") const;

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
	// Labels made from the birth times of the entries of a snapshot
	// directory, read by the admin, sorted.
	std::vector<std::string> expected_labels(const std::string &real_snapdir);

	MEM_CTX *mem() const { return mem_; }

private:
	std::string dir_;
	MEM_CTX *frame_ = nullptr;
	MEM_CTX *mem_ = nullptr;
	std::vector<std::pair<std::string, std::string>> snaps_;
	std::unique_ptr<kolvar::Connection> other_;
};

} // namespace cephtest
