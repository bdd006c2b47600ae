// A user who may not list a snapshot directory is not shown its snapshots.
#include <cstring>
#include <functional>

#include <kolvar/security.h>

#include "../support/posix_acl.hpp"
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

// Every call runs as the connection's user, so the file system's own
// permissions hold for a previous version as for the live file.
TEST_P(SnapdirAccess, TheUsersOwnPermissionsApply)
{
	admin().mkdirs(real("mine"));
	admin().write(real("mine/f"), "root only");
	admin().chmod(real("mine/f"), 0600);
	const NTTIME stamp = twrp_of(snap("mine", "s1"));
	admin().chmod(real("mine"), 0755);

	kolvar::Connection &stranger = conn_as(kStranger, kStranger);
	for (NTTIME twrp : {NTTIME {0}, stamp}) {
		SCOPED_TRACE(twrp == 0 ? "live" : "previous version");
		Outcome opened {};
		EXPECT_EQ(open_fsp(stranger, rel("mine/f"), twrp, false, &opened), nullptr);
		EXPECT_EQ(opened.err, EACCES);
		files_struct *own = open_fsp(conn(), rel("mine/f"), twrp, false, &opened);
		EXPECT_NE(own, nullptr) << strerror(opened.err);
		if (own != nullptr)
			close_fsp(conn(), own);
	}

	smb_filename *created = synthetic_smb_fname(mem(), rel("mine/new").c_str(), nullptr,
						    nullptr, 0, 0);
	errno = 0;
	EXPECT_EQ(smb_vfs_call_mkdirat(stranger.top(), stranger.conn()->cwd_fsp, created, 0755), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_FALSE(admin().exists(real("mine/new")));
}

// A directory whose mode keeps others out but whose ACL lets one user in:
// that user lists and reads its previous versions as it does the live
// directory; anyone else is refused both.
TEST_P(SnapdirAccess, AnAclEntryOpensPreviousVersionsAsItOpensTheDirectory)
{
	constexpr uid_t kGranted = kStranger + 1;
	admin().mkdirs(real("acl_d"));
	admin().write(real("acl_d/doc.txt"), "shared");
	admin().chmod(real("acl_d/doc.txt"), 0644);
	admin().chmod(real("acl_d"), 0700);
	admin().set_xattr(real("acl_d"), "system.posix_acl_access", kolvar_test::acl_granting_rx(kGranted));
	const timespec btime = snap("acl_d", "s1");
	const NTTIME stamp = twrp_of(btime);

	kolvar::Connection &granted = conn_as(kGranted, kGranted);
	auto shown = labels(granted, rel("acl_d/doc.txt"), false);
	EXPECT_EQ(shown, expected_labels(real("acl_d/.snap")));
	ASSERT_TRUE(shown.has_value());
	EXPECT_EQ(shown->size(), 1u);
	for (const std::string &path : {rel("acl_d/doc.txt"), rel("acl_d/.snap/s1/doc.txt")}) {
		for (NTTIME twrp : {NTTIME{0}, stamp}) {
			if (twrp != 0 && path.find("/.snap/") != std::string::npos)
				continue;
			SCOPED_TRACE(path + (twrp ? " (previous version)" : ""));
			Outcome opened{};
			files_struct *f = open_fsp(granted, path, twrp, false, &opened);
			EXPECT_NE(f, nullptr) << strerror(opened.err);
			if (f != nullptr)
				close_fsp(granted, f);
		}
	}

	kolvar::Connection &stranger = conn_as(kStranger, kStranger);
	for (NTTIME twrp : {NTTIME{0}, stamp}) {
		SCOPED_TRACE(twrp == 0 ? "live" : "previous version");
		Outcome opened{};
		EXPECT_EQ(open_fsp(stranger, rel("acl_d/doc.txt"), twrp, false, &opened), nullptr);
		EXPECT_EQ(opened.err, EACCES);
	}
	Outcome opened{};
	EXPECT_EQ(open_fsp(stranger, rel("acl_d/.snap/s1/doc.txt"), 0, false, &opened), nullptr);
	EXPECT_EQ(opened.err, EACCES);
}

// The snapshot directory's access follows every change of its directory's
// mode and ACL at once, made by another client while the connection stays
// up, in either direction: the access check the module asks for (whose
// answer the layer takes from the live directory) and the listing itself
// (which the file system's own check of the open guards as well).
TEST_P(SnapdirAccess, ChangesOfTheDirectorysRightsApplyAtOnce)
{
	if (GetParam() == Road::emulation)
		GTEST_SKIP() << "the emulation keeps its snapshot directories' rights in step with "
				"changes made through the layer, not with the tree changed beneath it";
	admin().mkdirs(real("turns"));
	admin().write(real("turns/f"), "data");
	admin().chmod(real("turns/f"), 0644);
	snap("turns", "s1");
	using namespace kolvar_test;
	// The user may still pass through, to open f, but no longer list.
	const std::string pass_only = posix_acl({{kAclUserObj, 7, 0}, {kAclUser, 1, kStranger},
						 {kAclGroupObj, 0, 0}, {kAclMask, 1, 0},
						 {kAclOther, 0, 0}});
	auto set_acl = [&](const std::string &acl) {
		admin().set_xattr(real("turns"), "system.posix_acl_access", acl);
	};

	kolvar::Connection &stranger = conn_as(kStranger, kStranger);
	smb_filename *snapdir = synthetic_smb_fname(mem(), rel("turns/.snap").c_str(), nullptr,
						    nullptr, 0, 0);
	struct Step {
		const char *what;
		std::function<void()> change;
		bool listed;
	};
	const Step steps[] = {
		{"open to all", [&] { admin().chmod(real("turns"), 0755); }, true},
		{"closed to others", [&] { admin().chmod(real("turns"), 0711); }, false},
		{"open again", [&] { admin().chmod(real("turns"), 0755); }, true},
		{"closed, but an ACL entry lets the user in",
		 [&] {
			 admin().chmod(real("turns"), 0700);
			 set_acl(acl_granting_rx(kStranger));
		 },
		 true},
		{"the ACL entry narrows to passing through", [&] { set_acl(pass_only); }, false},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(step.what);
		step.change();
		NTSTATUS may_list = pelkd_check_access_rights(stranger.conn(), stranger.conn()->cwd_fsp,
							      snapdir, false, FILE_LIST_DIRECTORY);
		EXPECT_EQ(NT_STATUS_IS_OK(may_list), step.listed) << "the access check";
		int err = 0;
		auto shown = labels(stranger, rel("turns/f"), false, &err);
		if (step.listed) {
			EXPECT_EQ(shown, expected_labels(real("turns/.snap")));
			EXPECT_TRUE(shown.has_value() && shown->size() == 1u);
		} else {
			EXPECT_FALSE(shown.has_value());
			EXPECT_EQ(err, EACCES);
		}
	}
}

// Rights the kernel or the cluster keep for privileged processes stay out of
// reach of a connection acting as a user, whatever the process may do.
TEST_P(SnapdirAccess, PrivilegedAttributesAndOwnershipStayOutOfReach)
{
	admin().mkdirs(real("priv"));
	admin().write(real("priv/rootonly.txt"), "root's");
	admin().chmod(real("priv/rootonly.txt"), 0644);
	admin().set_xattr(real("priv/rootonly.txt"), "trusted.note", "kept");
	kolvar::Connection &stranger = conn_as(kStranger, kStranger);
	smb_filename *f = synthetic_smb_fname(mem(), rel("priv/rootonly.txt").c_str(), nullptr, nullptr, 0, 0);

	struct Attempt {
		const char *what;
		std::function<int()> call;
	};
	const Attempt attempts[] = {
		{"set a trusted attribute",
		 [&] { return smb_vfs_call_setxattr(stranger.top(), f, "trusted.evil", "x", 1, 0); }},
		{"set a security attribute",
		 [&] { return smb_vfs_call_setxattr(stranger.top(), f, "security.evil", "x", 1, 0); }},
		{"remove a trusted attribute",
		 [&] { return smb_vfs_call_removexattr(stranger.top(), f, "trusted.note"); }},
		{"read a trusted attribute",
		 [&] {
			 char buf[16];
			 return static_cast<int>(smb_vfs_call_getxattr(stranger.top(), f, "trusted.note", buf, sizeof(buf)));
		 }},
		{"change the mode", [&] { return smb_vfs_call_chmod(stranger.top(), f, 0666); }},
		{"take the file", [&] { return smb_vfs_call_lchown(stranger.top(), f, kStranger, kStranger); }},
	};
	for (const auto &a : attempts) {
		errno = 0;
		EXPECT_EQ(a.call(), -1) << a.what;
		EXPECT_NE(errno, 0) << a.what;
	}
	// A FUSE mount lists trusted names to a user logged in as well (only
	// their values are kept back), so the posix road over it may too.
	if (GetParam() != Road::posix) {
		char names[1024];
		ssize_t n = smb_vfs_call_listxattr(stranger.top(), f, names, sizeof(names));
		ASSERT_GE(n, 0) << strerror(errno);
		EXPECT_EQ(std::string(names, static_cast<size_t>(n)).find("trusted."), std::string::npos)
			<< "a listing shows the user a trusted attribute";
	}

	EXPECT_EQ(admin().xattr(real("priv/rootonly.txt"), "trusted.note"), "kept");
	EXPECT_FALSE(admin().has_xattr(real("priv/rootonly.txt"), "trusted.evil"));
	EXPECT_FALSE(admin().has_xattr(real("priv/rootonly.txt"), "security.evil"));
	const struct stat st = admin().stat(real("priv/rootonly.txt"));
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(st.st_uid, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, SnapdirAccess, testing::ValuesIn(suite_roads()),
			 road_name);

} // namespace
} // namespace cephtest
