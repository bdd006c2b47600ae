// Previous versions: the labels a client is offered, and what stat,
// listing and reading with a snapshot's stamp give, compared with what the
// admin finds at the snapshot paths themselves.
#include <unistd.h>

#include "road_fixture.hpp"

namespace cephtest {
namespace {

using PreviousVersions = RoadTest;

// Sets a stat taken through the chain beside the admin's own. EXPECT rather than ASSERT lets one
// run report each field that differs.
void expect_same_stat(const struct stat &got, const struct stat &want, Road road)
{
	EXPECT_EQ(got.st_size, want.st_size);
	EXPECT_EQ(got.st_mode, want.st_mode);
	EXPECT_EQ(got.st_uid, want.st_uid);
	EXPECT_EQ(got.st_gid, want.st_gid);
	// Compared to the whole second; a difference in the fraction does not count.
	EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
	// ceph-fuse makes up its own inode numbers inside snapshots.
	if (road != Road::posix) {
		EXPECT_EQ(got.st_ino, want.st_ino);
	}
}

// Both sides are sorted lists, so the order in which the chain returns the snapshots plays no
// part. A nullopt from labels() is unequal to want, so a failed call fails the check too.
TEST_P(PreviousVersions, LabelsAreTheSnapshotsBirthTimes)
{
	admin().write(real("f"), "data");
	admin().mkdirs(real("sub"));
	admin().write(real("sub/g"), "below");
	snap("", "first");
	sleep(1); // a second snapshot in another second
	snap("", "second");

	auto want = expected_labels(real(".snap"));
	// The test must stop here when the count is wrong, because want[0] and want[1] are read next.
	ASSERT_EQ(want.size(), 2u);
	EXPECT_NE(want[0], want[1]);
	EXPECT_EQ(labels(conn(), rel(), true), want) << "a directory lists its own snapshots";
	EXPECT_EQ(labels(conn(), rel("f"), false), want) << "a file lists its directory's";

	// Snapshots of an ancestor show below as _NAME_INODE entries.
	auto below = expected_labels(real("sub/.snap"));
	ASSERT_EQ(below.size(), 2u);
	EXPECT_EQ(labels(conn(), rel("sub/g"), false), below);
	EXPECT_EQ(labels(conn(), rel("sub"), true), below);
}

TEST_P(PreviousVersions, FilesChangedOrDeletedSince)
{
	admin().write(real("f"), "one");
	admin().write(real("g"), "gone later");
	// The stamp is fixed between the two sets of writes: at t, f holds "one", g exists and h does
	// not.
	NTTIME t = twrp_of(snap("", "s1"));
	// 18 bytes against the 3 of "one", so the size in expect_same_stat also tells the live file
	// from the snapshot's.
	admin().write(real("f"), "changed and longer");
	admin().unlink(real("g"));
	admin().write(real("h"), "new");

	// Comparing with the admin alone would pass if both views were wrong in the same way; the
	// literal on the next line rules that out.
	EXPECT_EQ(read(rel("f"), t), admin().read(real(".snap/s1/f")));
	EXPECT_EQ(read(rel("f"), t), "one");
	EXPECT_EQ(read(rel("f"), 0), "changed and longer");
	EXPECT_EQ(read(rel("g"), t), "gone later");

	struct stat st {};
	Outcome o = stat(rel("f"), t, &st);
	// stat() fills st only when rc is 0, so going on after a failure would compare old contents.
	ASSERT_EQ(o.rc, 0) << strerror(o.err);
	expect_same_stat(st, admin().stat(real(".snap/s1/f")), GetParam());
	o = stat(rel("g"), t, &st);
	ASSERT_EQ(o.rc, 0) << strerror(o.err);
	expect_same_stat(st, admin().stat(real(".snap/s1/g")), GetParam());

	o = stat(rel("h"), t, &st);
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.err, ENOENT) << "created after the snapshot";
	o = stat(rel("g"), 0, &st);
	EXPECT_EQ(o.err, ENOENT) << "deleted from the live tree";
}

TEST_P(PreviousVersions, DirectoriesListAndStatAsTheSnapshotHoldsThem)
{
	admin().mkdirs(real("sub/inner"));
	admin().write(real("sub/a"), "a");
	admin().write(real("sub/b"), "b");
	NTTIME t = twrp_of(snap("", "s1"));
	admin().unlink(real("sub/a"));
	admin().write(real("sub/c"), "c");
	admin().mkdirs(real("sub/later"));

	auto want = admin().list(real(".snap/s1/sub"));
	EXPECT_EQ(want, (std::vector<std::string>{"a", "b", "inner"}));
	EXPECT_EQ(list(rel("sub"), t), want);
	EXPECT_EQ(list(rel(), t), admin().list(real(".snap/s1")));
	EXPECT_EQ(list(rel("sub"), 0), admin().list(real("sub")));
	// An empty directory gives an optional holding no names, while a failed open gives nullopt and
	// would not match.
	EXPECT_EQ(list(rel("sub/inner"), t), std::vector<std::string>{});

	struct stat st {};
	Outcome o = stat(rel("sub"), t, &st);
	ASSERT_EQ(o.rc, 0) << strerror(o.err);
	expect_same_stat(st, admin().stat(real(".snap/s1/sub")), GetParam());

	int err = 0;
	EXPECT_FALSE(list(rel("sub/later"), t, &err).has_value());
	EXPECT_EQ(err, ENOENT);
}

TEST_P(PreviousVersions, SnapshotTakenOnAnAncestor)
{
	admin().mkdirs(real("sub/deep"));
	admin().write(real("sub/deep/f"), "old");
	admin().write(real("sub/deep/gone"), "was here");
	NTTIME t = twrp_of(snap("", "anc"));
	admin().write(real("sub/deep/f"), "new text");
	admin().unlink(real("sub/deep/gone"));

	// CephFS names the ancestor's snapshot after the ancestor's inode.
	std::string entry = "_anc_" + std::to_string(admin().stat(real()).st_ino);
	// With inode 1234, for example, the one entry is "_anc_1234". The snapshot was taken two
	// levels above sub/deep, yet the stamp must lead to it from there.
	EXPECT_EQ(admin().list(real("sub/deep/.snap")), std::vector<std::string>{entry});

	EXPECT_EQ(read(rel("sub/deep/f"), t), admin().read(real(".snap/anc/sub/deep/f")));
	EXPECT_EQ(read(rel("sub/deep/f"), t), "old");
	EXPECT_EQ(read(rel("sub/deep/gone"), t), "was here");
	EXPECT_EQ(list(rel("sub/deep"), t), admin().list(real(".snap/anc/sub/deep")));
	EXPECT_EQ(list(rel("sub"), t), admin().list(real(".snap/anc/sub")));

	struct stat st {};
	Outcome o = stat(rel("sub/deep/f"), t, &st);
	ASSERT_EQ(o.rc, 0) << strerror(o.err);
	expect_same_stat(st, admin().stat(real(".snap/anc/sub/deep/f")), GetParam());
}

TEST_P(PreviousVersions, EachStampReachesItsOwnSnapshot)
{
	admin().write(real("f"), "first");
	NTTIME t1 = twrp_of(snap("", "s1"));
	// Puts the two births in different seconds, as labels have no finer grain.
	sleep(1);
	admin().write(real("f"), "second");
	NTTIME t2 = twrp_of(snap("", "s2"));
	admin().write(real("f"), "live");

	EXPECT_EQ(read(rel("f"), t1), "first");
	EXPECT_EQ(read(rel("f"), t2), "second");
	EXPECT_EQ(read(rel("f"), 0), "live");

	// A stamp matching no snapshot reaches nothing.
	int err = 0;
	// Ten seconds past s2: neither the nearest older snapshot nor the live file may be given
	// instead.
	EXPECT_FALSE(read(rel("f"), t2 + 10 * NTTIME_TICKS_PER_SEC, &err).has_value());
	EXPECT_EQ(err, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Roads, PreviousVersions, testing::ValuesIn(suite_roads()),
			 road_name);

} // namespace
} // namespace cephtest
