// Path text of the cephfs layer; needs no cluster.
#include <gtest/gtest.h>

#include "cephfs_path.hpp"

namespace {

using kolvar::cephfs::join;
using kolvar::cephfs::normalise;

// Climbing stops at the root, so "../.." from /share gives "/"; an absolute path ignores the
// current directory, and dots inside a name such as "..a" are plain characters.
TEST(CephfsPath, Normalise)
{
	struct {
		const char *cwd, *path, *want;
	} cases[] = {
		{"/share", "a/b", "/share/a/b"},
		{"/share", "./a//b/", "/share/a/b"},
		{"/share", "a/../b", "/share/b"},
		{"/share", "../..", "/"},
		{"/share", "", "/share"},
		{"/share", ".", "/share"},
		{"/share", "/abs/./x/..", "/abs"},
		{"/", "a/.snap/s1/f", "/a/.snap/s1/f"},
		{"/share", "..a/b..", "/share/..a/b.."},
	};
	for (const auto &c : cases)
		EXPECT_EQ(normalise(c.cwd, c.path), c.want) << c.cwd << " + " << c.path;
}

// An absolute name replaces the directory, and an empty directory adds no slash.
TEST(CephfsPath, Join)
{
	EXPECT_EQ(join("/d", "f"), "/d/f");
	EXPECT_EQ(join("/d/", "f"), "/d/f");
	EXPECT_EQ(join("/d", "/abs"), "/abs");
	EXPECT_EQ(join("", "f"), "f");
}

} // namespace
