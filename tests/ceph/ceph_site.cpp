// The sandbox cluster: the cephfs road straight through libcephfs, the
// posix road over its ceph-fuse mount. Without KOLVAR_CEPH_DIR every test
// skips itself; without KOLVAR_CEPH_MOUNT the posix road does.
#include <unistd.h>

#include <kolvar/config.hpp>
#include <kolvar/modules.hpp>

#include "ceph_admin.hpp"
#include "road_fixture.hpp"

namespace cephtest {
namespace {

class CephSite final : public Site {
public:
	void SetUp() override
	{
		dir_ = sandbox_dir();
		// Without a sandbox admin stays null and no share is configured; unavailable() then gives
		// a reason for each road.
		if (dir_.empty())
			return;
		admin = std::make_unique<CephAdmin>(dir_);
		// The process id keeps concurrent runs on one machine apart; a tree left by an earlier
		// process with the same id is cleared first.
		base = "/kolvar-tests-" + std::to_string(getpid());
		admin->remove_tree(base);
		admin->mkdirs(base);
		std::string ceph_options = "\tpath = " + base + "\n"
					   "\tceph:config_file = " + dir_ + "/ceph.conf\n"
					   "\tceph:user_id = kolvar\n";
		std::string conf = "[cephfs]\n\tvfs objects = orvane cephfs\n" + ceph_options +
				   "[cephfs_alone]\n\tvfs objects = cephfs\n" + ceph_options;
		// The same directory as the cephfs shares, reached through the mount: a mount at /mnt
		// gives /mnt/kolvar-tests-42 for process 42.
		if (!sandbox_mount().empty())
			conf += "[posix]\n"
				"\tpath = " + sandbox_mount() + base + "\n"
				"\tvfs objects = orvane posix\n";
		kolvar::param::load_string(conf, "ceph tests");
		kolvar::modules::set_search_path({KOLVAR_TEST_MODULE_DIR});
	}

	std::string unavailable(Road road) const override
	{
		if (dir_.empty())
			return "KOLVAR_CEPH_DIR is not set: no sandbox cluster to run on";
		if (road == Road::posix && sandbox_mount().empty())
			return "KOLVAR_CEPH_MOUNT is not set: no ceph-fuse mount for the posix road";
		return {};
	}

private:
	std::string dir_;
};

// Exists for its initialiser: googletest must know the environment before the tests run, and calls
// SetUp() ahead of them.
[[maybe_unused]] testing::Environment *const registered =
	testing::AddGlobalTestEnvironment(Site::instance = new CephSite);

} // namespace

std::vector<Road> suite_roads() { return {Road::cephfs, Road::posix}; }

} // namespace cephtest
