// Every change by name is refused on a previous version, leaving the live
// tree as it was, and goes through on the live tree.
#include <fcntl.h>

#include <functional>

#include "road_fixture.hpp"

namespace cephtest {
namespace {

using Guard = RoadTest;

// Publishes the fixture members the cases need, since the functions in cases() are not members of
// the fixture and could not reach protected ones.
class GuardCases : public Guard {
public:
	Outcome call(const std::function<int()> &fn)
	{
		// Cleared so that the outcome carries an error set by fn and not one left by an earlier
		// call.
		errno = 0;
		int rc = fn();
		return {rc, errno};
	}
	files_struct *cwd() { return conn().conn()->cwd_fsp; }
	using Guard::admin;
	using Guard::real;
	using Guard::fname;
	using Guard::rel;
};

// One operation, run twice by the test: with a snapshot's stamp, when it must fail with
// refused_errno and leave applied false, then with stamp 0, which names the live tree, when
// applied must turn true.
struct Case {
	const char *name;
	int refused_errno;
	// Runs the operation with stamp t on the records the case stamps.
	std::function<Outcome(GuardCases &, vfs_handle_struct *, NTTIME t)> run;
	// Whether the change reached the live tree.
	std::function<bool(GuardCases &)> applied;
};

mode_t live_mode(GuardCases &g, const char *name) { return g.admin().stat(g.real(name)).st_mode & 07777; }

// Each effect must be absent until its live run, so a case needs names, mode bits or attributes
// that no earlier one has changed in the same way. The two renames have a source each because the
// live run moves it away.
std::vector<Case> cases()
{
	using G = GuardCases;
	return {
		{"mkdirat", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] { return smb_vfs_call_mkdirat(top, g.cwd(), g.fname(g.rel("newdir"), t), 0755); });
		 },
		 [](G &g) { return g.admin().exists(g.real("newdir")); }},
		{"unlinkat", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] { return smb_vfs_call_unlinkat(top, g.cwd(), g.fname(g.rel("victim"), t), 0); });
		 },
		 [](G &g) { return !g.admin().exists(g.real("victim")); }},
		{"unlinkat a directory", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 return smb_vfs_call_unlinkat(top, g.cwd(), g.fname(g.rel("victimdir"), t), AT_REMOVEDIR);
			 });
		 },
		 [](G &g) { return !g.admin().exists(g.real("victimdir")); }},
		{"renameat out of a previous version", EXDEV,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 // Only the source carries the stamp; the refusal is EXDEV, as for a rename
				 // between file systems.
				 return smb_vfs_call_renameat(top, g.cwd(), g.fname(g.rel("ren_src"), t), g.cwd(),
							      g.fname(g.rel("ren_dst"), 0));
			 });
		 },
		 [](G &g) { return g.admin().exists(g.real("ren_dst")); }},
		{"renameat into a previous version", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 return smb_vfs_call_renameat(top, g.cwd(), g.fname(g.rel("ren2_src"), 0), g.cwd(),
							      g.fname(g.rel("ren2_dst"), t));
			 });
		 },
		 [](G &g) { return g.admin().exists(g.real("ren2_dst")); }},
		{"symlinkat", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 // The target is stored text, resolved from the link's own directory, so it is
				 // given without rel(). The admin's exists() looks at the link itself.
				 return smb_vfs_call_symlinkat(top, g.fname("f", 0), g.cwd(), g.fname(g.rel("lnk"), t));
			 });
		 },
		 [](G &g) { return g.admin().exists(g.real("lnk")); }},
		{"linkat", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 // The stamp is on the existing file and the new name is live, yet the answer is
				 // EROFS, unlike the rename's EXDEV.
				 return smb_vfs_call_linkat(top, g.cwd(), g.fname(g.rel("f"), t), g.cwd(),
							    g.fname(g.rel("hard"), 0), 0);
			 });
		 },
		 [](G &g) { return g.admin().exists(g.real("hard")); }},
		{"mknodat", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 return smb_vfs_call_mknodat(top, g.cwd(), g.fname(g.rel("fifo"), t), S_IFIFO | 0644, 0);
			 });
		 },
		 [](G &g) { return g.admin().exists(g.real("fifo")); }},
		{"chmod", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] { return smb_vfs_call_chmod(top, g.fname(g.rel("f"), t), 0600); });
		 },
		 [](G &g) { return live_mode(g, "f") == 0600; }},
		{"ntimes", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 smb_file_time ft{};
			 // UTIME_OMIT leaves the other times alone, so mtime is the one change requested.
			 ft.atime.tv_nsec = ft.ctime.tv_nsec = ft.create_time.tv_nsec = UTIME_OMIT;
			 ft.mtime = {1000000000, 0};
			 return g.call([&] { return smb_vfs_call_ntimes(top, g.fname(g.rel("f"), t), &ft); });
		 },
		 [](G &g) { return g.admin().stat(g.real("f")).st_mtim.tv_sec == 1000000000; }},
		{"setxattr", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] {
				 return smb_vfs_call_setxattr(top, g.fname(g.rel("f"), t), "user.added", "v", 1, 0);
			 });
		 },
		 [](G &g) { return g.admin().has_xattr(g.real("f"), "user.added"); }},
		{"removexattr", EROFS,
		 [](G &g, vfs_handle_struct *top, NTTIME t) {
			 return g.call([&] { return smb_vfs_call_removexattr(top, g.fname(g.rel("f"), t), "user.kept"); });
		 },
		 [](G &g) { return !g.admin().has_xattr(g.real("f"), "user.kept"); }},
	};
}

TEST_P(GuardCases, RefusedOnAPreviousVersionAndDoneOnTheLiveTree)
{
	// All sources are made before the snapshot, so they exist in both versions and a refusal
	// cannot be a mere missing file.
	admin().write(real("f"), "file");
	admin().chmod(real("f"), 0644);
	admin().set_xattr(real("f"), "user.kept", "yes");
	admin().write(real("victim"), "v");
	admin().mkdirs(real("victimdir"));
	admin().write(real("ren_src"), "r");
	admin().write(real("ren2_src"), "r");
	NTTIME t = twrp_of(snap("", "s1"));
	auto snapshot_before = admin().list(real(".snap/s1"));
	vfs_handle_struct *top = conn().top();

	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		Outcome o = c.run(*this, top, t);
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.err, c.refused_errno) << strerror(o.err);
		EXPECT_FALSE(c.applied(*this)) << "a refused request changed the live tree";

		// The same request without the stamp shows that the stamp was what got it refused.
		o = c.run(*this, top, 0);
		EXPECT_EQ(o.rc, 0) << strerror(o.err);
		EXPECT_TRUE(c.applied(*this)) << "the live request did not arrive";
	}
	// By now the live f has mode 0600 and no user.kept, so the old mode and attribute show that
	// the snapshot did not follow.
	EXPECT_EQ(admin().list(real(".snap/s1")), snapshot_before);
	EXPECT_EQ(admin().stat(real(".snap/s1/f")).st_mode & 07777, 0644u);
	EXPECT_EQ(admin().xattr(real(".snap/s1/f"), "user.kept"), "yes");
}

// Kept out of cases(), where the live request has to succeed.
TEST_P(GuardCases, ChflagsRefusedOnAPreviousVersion)
{
	admin().write(real("f"), "file");
	NTTIME t = twrp_of(snap("", "s1"));
	Outcome o = call([&] { return smb_vfs_call_chflags(conn().top(), fname(rel("f"), t), 0); });
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.err, EROFS);
	// The live request goes past the guard to a layer without file flags.
	o = call([&] { return smb_vfs_call_chflags(conn().top(), fname(rel("f"), 0), 0); });
	EXPECT_NE(o.err, EROFS);
}

// The roads come from the site source linked in, as each one defines suite_roads().
INSTANTIATE_TEST_SUITE_P(Roads, GuardCases, testing::ValuesIn(suite_roads()), road_name);

} // namespace
} // namespace cephtest
