// A user who may not list a snapshot directory is not shown its snapshots.
#include "road_fixture.hpp"

namespace cephtest {
namespace {

using SnapdirAccess = RoadTest;

constexpr uid_t kStranger = 42420;

TEST_P(SnapdirAccess, UserWithoutListPermissionIsRefused)
{
	// Others may pass through and read f, but not list the directory, and
	// so not its snapshot directory either.
	admin().mkdirs(ceph("private"));
	admin().write(ceph("private/f"), "secret");
	admin().chmod(ceph("private/f"), 0644);
	snap("private", "s1");
	admin().chmod(ceph("private"), 0711);

	int err = 0;
	auto refused = labels(conn_as(kStranger, kStranger), rel("private/f"), false, &err);
	EXPECT_FALSE(refused.has_value());
	EXPECT_EQ(err, EACCES);

	auto as_root = labels(conn(), rel("private/f"), false);
	EXPECT_EQ(as_root, expected_labels(ceph("private/.snap")));
	ASSERT_TRUE(as_root.has_value());
	EXPECT_EQ(as_root->size(), 1u);
}

TEST_P(SnapdirAccess, UserWithListPermissionSeesTheSnapshots)
{
	admin().mkdirs(ceph("open"));
	admin().write(ceph("open/f"), "public");
	admin().chmod(ceph("open/f"), 0644);
	snap("open", "s1");
	admin().chmod(ceph("open"), 0755);

	EXPECT_EQ(labels(conn_as(kStranger, kStranger), rel("open/f"), false),
		  expected_labels(ceph("open/.snap")));
}

INSTANTIATE_TEST_SUITE_P(Roads, SnapdirAccess, testing::Values(Road::cephfs, Road::posix),
			 road_name);

} // namespace
} // namespace cephtest
