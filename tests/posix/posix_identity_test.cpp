// A connection acting as another user, in a process running as root: the
// kernel judges each call with that user's file-system identity, and the
// thread is itself again after every call.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <kolvar/security.h>
#include <kolvar/services.h>

#include "../support/posix_acl.hpp"
#include "posix_fixture.hpp"

namespace posix_test {
namespace {

constexpr uid_t kNobody = 65534;

class AsNobody : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs a process running as root";
		PosixShare::SetUp();
		nobody_ = connect(kolvar::Identity{kNobody, kNobody, {kNobody}});
	}

	void TearDown() override
	{
		nobody_.reset();
		PosixShare::TearDown();
	}

	static std::vector<gid_t> thread_groups()
	{
		std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
		groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
		return groups;
	}

	std::unique_ptr<kolvar::Connection> nobody_;
};

TEST_F(AsNobody, TheKernelEnforcesTheUsersPermissions)
{
	dir_.write("secret", "s");
	dir_.write("public", "p");
	ASSERT_EQ(::chmod((dir_ / "secret").c_str(), 0600), 0);
	ASSERT_EQ(::chmod((dir_ / "public").c_str(), 0644), 0);
	dir_.mkdir("rootdir");
	dir_.mkdir("mine");
	ASSERT_EQ(::chown((dir_ / "mine").c_str(), kNobody, kNobody), 0);
	const auto groups_before = thread_groups();

	errno = 0;
	EXPECT_FALSE(open("secret", O_RDONLY, 0, nobody_.get()));
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(read_file("public", nobody_.get()), "p");
	errno = 0;
	EXPECT_EQ(mkdir("rootdir/x", 0755, nobody_.get()), -1);
	EXPECT_EQ(errno, EACCES);

	ASSERT_EQ(mkdir("mine/made", 0755, nobody_.get()), 0);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "mine/made").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, kNobody);
	EXPECT_EQ(st.st_gid, kNobody);

	// The thread is root again between calls, and so is the root connection.
	EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
	EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
	EXPECT_EQ(thread_groups(), groups_before);
	EXPECT_EQ(read_file("secret"), "s");
}

TEST_F(AsNobody, SnapshotsNeedTheRightToChangeTheDirectory)
{
	dir_.mkdir("rootdir");
	dir_.mkdir("mine");
	dir_.write("mine/private", "x");
	ASSERT_EQ(::chmod((dir_ / "mine/private").c_str(), 0600), 0); // root's, unreadable to nobody
	ASSERT_EQ(::chown((dir_ / "mine").c_str(), kNobody, kNobody), 0);

	errno = 0;
	EXPECT_EQ(mkdir("rootdir/.snap/s", 0755, nobody_.get()), -1);
	EXPECT_EQ(errno, EACCES);

	// The copy keeps what nobody could not read, with its owner.
	ASSERT_EQ(mkdir("mine/.snap/s", 0755, nobody_.get()), 0) << strerror(errno);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "mine/.snap/s/private").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	errno = 0;
	EXPECT_FALSE(read_file("mine/.snap/s/private", nobody_.get()));
	EXPECT_EQ(errno, EACCES);
	ASSERT_EQ(::stat((dir_ / "mine/.snap").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, kNobody);
	EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
}

// A directory the mode keeps from nobody but an ACL entry opens to it: the
// host's access check agrees with the kernel, for nobody and for another.
TEST_F(AsNobody, AnAclEntryCountsInTheAccessCheck)
{
	dir_.mkdir("acl_d");
	dir_.write("acl_d/doc.txt", "doc");
	ASSERT_EQ(::chmod((dir_ / "acl_d").c_str(), 0700), 0);
	const std::string acl = kolvar_test::acl_granting_rx(kNobody);
	ASSERT_EQ(::setxattr((dir_ / "acl_d").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
		<< strerror(errno);
	auto other = connect(kolvar::Identity{kNobody - 1, kNobody - 1, {kNobody - 1}});

	EXPECT_EQ(read_file("acl_d/doc.txt", nobody_.get()), std::optional<std::string>("doc"));
	errno = 0;
	EXPECT_FALSE(read_file("acl_d/doc.txt", other.get()));
	EXPECT_EQ(errno, EACCES);

	Fname f("acl_d");
	EXPECT_EQ(pelkd_check_access_rights(nobody_->conn(), nobody_->conn()->cwd_fsp, f.get(), false,
					    FILE_LIST_DIRECTORY),
		  NT_STATUS_OK);
	EXPECT_EQ(pelkd_check_access_rights(other->conn(), other->conn()->cwd_fsp, f.get(), false,
					    FILE_LIST_DIRECTORY),
		  NT_STATUS_ACCESS_DENIED);
	// The mask leaves nobody no right to add entries.
	EXPECT_EQ(pelkd_check_access_rights(nobody_->conn(), nobody_->conn()->cwd_fsp, f.get(), false,
					    FILE_ADD_FILE),
		  NT_STATUS_ACCESS_DENIED);
}

} // namespace
} // namespace posix_test
