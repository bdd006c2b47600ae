// A private share for black-box runs of the kolvar program, on one of two
// roads: the local snapshot emulation (a temporary directory), or a real
// cluster (KOLVAR_CEPH_DIR holding ceph.conf and keyring; a private
// directory in the file system, chain "orvane cephfs").
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace kolvar::clitest {

enum class Road { local, ceph };

// The cluster directory, empty when the cluster tests cannot run.
std::string ceph_dir();

class TestShare {
public:
	explicit TestShare(Road road);
	~TestShare();
	TestShare(const TestShare &) = delete;
	TestShare &operator=(const TestShare &) = delete;

	Road road() const { return road_; }
	const std::string &config() const { return config_; }
	// A private local directory for files handed to get and put.
	const std::string &local_dir() const { return local_; }
	// The share root on disk (local road only; empty on the cluster).
	const std::string &root() const { return root_; }
	// The share root as a local directory: root() locally, the share's
	// directory under KOLVAR_CEPH_MOUNT on the cluster (empty without it).
	std::string disk_root() const;

	// kolvar -s CONFIG share ARGS...
	Outcome kolvar(const std::vector<std::string> &args, const Alongside &alongside = {}) const;
	// Same, failing the test (by exception) unless it exits 0.
	std::string kolvar_ok(const std::vector<std::string> &args) const;

	// Seeding and inspecting the live tree. Locally these go straight to the
	// disk; on the cluster through kolvar's own commands.
	void write(const std::string &rel, const std::string &content);
	void make_dir(const std::string &rel);
	void make_symlink(const std::string &target, const std::string &rel);
	void remove(const std::string &rel);
	std::string read(const std::string &rel) const;
	// The live names in a directory, sorted, without the snapshot directory.
	std::vector<std::string> names(const std::string &rel) const;

	// Take snapshot name of dir and return its previous-version label. On
	// the emulation the recorded birth time is then set to when, so labels
	// are known beforehand; on the cluster it is the real one.
	std::string snapshot(const std::string &dir, const std::string &name, time_t when);

private:
	Road road_;
	std::string base_;   // private local temporary directory
	std::string local_;  // base_/local
	std::string root_;   // the share root on disk (local road)
	std::string config_;
	std::string ceph_path_; // the share's directory in the cluster
	std::vector<std::pair<std::string, std::string>> snapshots_;
	time_t last_snapshot_ = 0;
};

} // namespace kolvar::clitest
