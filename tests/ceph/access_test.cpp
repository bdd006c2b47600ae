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
	admin().mkdirs(real("private"));
	admin().write(real("private/f"), "secret");
	admin().chmod(real("private/f"), 0644);
	snap("private", "s1");
	admin().chmod(real("private"), 0711);

	int err = 0;
	auto refused = labels(conn_as(kStranger, kStranger), rel("private/f"), false, &err);
	EXPECT_FALSE(refused.has_value());
	EXPECT_EQ(err, EACCES);

	auto as_root = labels(conn(), rel("private/f"), false);
	EXPECT_EQ(as_root, expected_labels(real("private/.snap")));
	ASSERT_TRUE(as_root.has_value());
	EXPECT_EQ(as_root->size(), 1u);
}

TEST_P(SnapdirAccess, UserWithListPermissionSeesTheSnapshots)
{
	admin().mkdirs(real("open"));
	admin().write(real("open/f"), "public");
	admin().chmod(real("open/f"), 0644);
	snap("open", "s1");
	admin().chmod(real("open"), 0755);

	EXPECT_EQ(labels(conn_as(kStranger, kStranger), rel("open/f"), false),
		  expected_labels(real("open/.snap")));
}

INSTANTIATE_TEST_SUITE_P(Roads, SnapdirAccess, testing::ValuesIn(suite_roads()),
			 road_name);

} // namespace
} // namespace cephtest
