// A connection acting as an unprivileged user in a process running as root
// must have exactly that user's rights: every operation the kernel gates by a
// capability is refused through the share just as it is for the user logged
// in. Each case runs once through the chain and once in a child process that
// has really become the user, and both must end the same way.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A file capability blob (VFS_CAP_REVISION_2, CAP_NET_RAW permitted), well
// formed so that only the right to set it is in question.
const unsigned char kFileCaps[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00,
				     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
				     0x00, 0x00, 0x00, 0x00};

// What an attempt ended with: 0, or the errno of its failure.
using Outcome = int;

struct PrivilegedCase {
	const char *name;
	// The attempt through the chain, on a path relative to the share.
	std::function<int(vfs_handle_struct *, const char *)> through_share;
	// The same attempt as plain system calls, on an absolute path.
	std::function<int(const char *)> as_user;
	const char *path; // relative to the share
};

std::ostream &operator<<(std::ostream &os, const PrivilegedCase &c) { return os << c.name; }

int outcome_of(int rc) { return rc < 0 ? (errno != 0 ? errno : EIO) : 0; }

Outcome chain_xattr_set(vfs_handle_struct *h, const char *path, const char *name,
			const void *value, size_t size)
{
	Fname f(path);
	errno = 0;
	return outcome_of(smb_vfs_call_setxattr(h, f.get(), name, value, size, 0));
}

const PrivilegedCase kCases[] = {
	{"ReadTrustedAttribute",
	 [](vfs_handle_struct *h, const char *p) {
		 Fname f(p);
		 char buf[64];
		 errno = 0;
		 return outcome_of(static_cast<int>(smb_vfs_call_getxattr(h, f.get(), "trusted.note", buf, sizeof(buf))));
	 },
	 [](const char *p) {
		 char buf[64];
		 return outcome_of(static_cast<int>(::getxattr(p, "trusted.note", buf, sizeof(buf))));
	 },
	 "open.txt"},
	{"SetTrustedAttribute",
	 [](vfs_handle_struct *h, const char *p) { return chain_xattr_set(h, p, "trusted.evil", "x", 1); },
	 [](const char *p) { return outcome_of(::setxattr(p, "trusted.evil", "x", 1, 0)); },
	 "mine.txt"},
	{"RemoveTrustedAttribute",
	 [](vfs_handle_struct *h, const char *p) {
		 Fname f(p);
		 errno = 0;
		 return outcome_of(smb_vfs_call_removexattr(h, f.get(), "trusted.note"));
	 },
	 [](const char *p) { return outcome_of(::removexattr(p, "trusted.note")); },
	 "mine.txt"},
	{"SetSecurityAttributeOnAnotherUsersFile",
	 [](vfs_handle_struct *h, const char *p) { return chain_xattr_set(h, p, "security.evil", "x", 1); },
	 [](const char *p) { return outcome_of(::setxattr(p, "security.evil", "x", 1, 0)); },
	 "open.txt"},
	{"SetFileCapabilities",
	 [](vfs_handle_struct *h, const char *p) {
		 return chain_xattr_set(h, p, "security.capability", kFileCaps, sizeof(kFileCaps));
	 },
	 [](const char *p) {
		 return outcome_of(::setxattr(p, "security.capability", kFileCaps, sizeof(kFileCaps), 0));
	 },
	 "mine.txt"},
	{"GiveAwayOwnFile",
	 [](vfs_handle_struct *h, const char *p) {
		 Fname f(p);
		 errno = 0;
		 return outcome_of(smb_vfs_call_lchown(h, f.get(), 0, static_cast<gid_t>(-1)));
	 },
	 [](const char *p) { return outcome_of(::lchown(p, 0, static_cast<gid_t>(-1))); },
	 "mine.txt"},
	{"ChmodAnotherUsersFile",
	 [](vfs_handle_struct *h, const char *p) {
		 Fname f(p);
		 errno = 0;
		 return outcome_of(smb_vfs_call_chmod(h, f.get(), 0777));
	 },
	 [](const char *p) { return outcome_of(::chmod(p, 0777)); },
	 "open.txt"},
};

class AsUnprivilegedUser : public PosixShare, public ::testing::WithParamInterface<PrivilegedCase> {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs a process running as root";
		PosixShare::SetUp();
		nobody_ = connect(kolvar::Identity{kNobody, kNogroup, {kNogroup}});
		reset_files();
	}

	void TearDown() override
	{
		nobody_.reset();
		PosixShare::TearDown();
	}

	// open.txt: root's, readable by all, with a trusted attribute;
	// mine.txt: the user's, in a group the user is not in, with one too.
	void reset_files()
	{
		for (const char *name : {"open.txt", "mine.txt"}) {
			std::string p = dir_ / name;
			::unlink(p.c_str());
			dir_.write(name, "text");
			ASSERT_EQ(::setxattr(p.c_str(), "trusted.note", "root's", 6, 0), 0) << strerror(errno);
		}
		ASSERT_EQ(::chmod((dir_ / "open.txt").c_str(), 0644), 0);
		ASSERT_EQ(::chown((dir_ / "mine.txt").c_str(), kNobody, 0), 0);
		ASSERT_EQ(::chmod((dir_ / "mine.txt").c_str(), 0644), 0);
	}

	// The attempt in a child that has become the user for real; 255 when
	// it could not. The outcome comes back through a pipe, not the exit
	// status, which a checker such as valgrind may replace with its own.
	Outcome as_user(const std::function<int(const char *)> &attempt, const std::string &abs)
	{
		int pipefd[2];
		if (pipe(pipefd) != 0)
			return 255;
		pid_t pid = fork();
		if (pid == 0) {
			::close(pipefd[0]);
			gid_t groups[] = {kNogroup};
			int outcome = 255;
			if (setgroups(1, groups) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0) {
				errno = 0;
				outcome = attempt(abs.c_str());
			}
			(void)!write(pipefd[1], &outcome, sizeof(outcome));
			_exit(0);
		}
		::close(pipefd[1]);
		int outcome = 255;
		EXPECT_EQ(read(pipefd[0], &outcome, sizeof(outcome)), static_cast<ssize_t>(sizeof(outcome)));
		::close(pipefd[0]);
		int status = 0;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		return outcome;
	}

	std::unique_ptr<kolvar::Connection> nobody_;
};

TEST_P(AsUnprivilegedUser, IsRefusedExactlyAsForTheUserLoggedIn)
{
	const PrivilegedCase &c = GetParam();
	Outcome logged_in = as_user(c.as_user, dir_ / c.path);
	ASSERT_NE(logged_in, 255) << "the child could not become the user";
	ASSERT_NE(logged_in, 0) << "the user may do this when logged in: not a privileged operation";
	reset_files();

	Outcome through_share = c.through_share(top(nobody_.get()), c.path);
	EXPECT_EQ(through_share, logged_in) << "through the share: " << strerror(through_share)
					    << ", logged in: " << strerror(logged_in);

	// The root connection keeps its own rights afterwards.
	EXPECT_EQ(getxattr("mine.txt", "trusted.note"), std::optional<std::string>("root's"));
}

INSTANTIATE_TEST_SUITE_P(Capabilities, AsUnprivilegedUser, ::testing::ValuesIn(kCases),
			 [](const auto &info) { return std::string(info.param.name); });

// A set-group-id bit asked for on a file whose group the user lacks is
// silently dropped for the user; through the share it must be dropped too.
TEST_F(AsUnprivilegedUser, SetGroupIdBitWithoutTheGroupIsDropped)
{
	Fname f("mine.txt");
	ASSERT_EQ(smb_vfs_call_chmod(top(nobody_.get()), f.get(), 02755), 0) << strerror(errno);
	struct stat through_share;
	ASSERT_EQ(::stat((dir_ / "mine.txt").c_str(), &through_share), 0);

	reset_files();
	const std::string abs = dir_ / "mine.txt";
	ASSERT_EQ(as_user([](const char *p) { return outcome_of(::chmod(p, 02755)); }, abs), 0);
	struct stat logged_in;
	ASSERT_EQ(::stat(abs.c_str(), &logged_in), 0);

	EXPECT_EQ(through_share.st_mode & 07777, logged_in.st_mode & 07777);
	EXPECT_EQ(through_share.st_mode & S_ISGID, 0u);
}

// The thread gets its capabilities back between calls.
TEST_F(AsUnprivilegedUser, TheThreadKeepsItsCapabilitiesBetweenCalls)
{
	struct stat st;
	ASSERT_EQ(stat("open.txt", &st, nobody_.get()), 0);
	EXPECT_EQ(::setxattr((dir_ / "open.txt").c_str(), "trusted.after", "1", 1, 0), 0) << strerror(errno);
}

} // namespace
} // namespace posix_test
