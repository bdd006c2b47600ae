// The user-space walk that stands in for openat2's RESOLVE_BENEATH must
// judge every path exactly as the kernel does.
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "posix_private.hpp"

namespace posix_test {
namespace {

namespace fs = std::filesystem;
using kolvar::posix::UniqueFd;
using kolvar::posix::walk_beneath;

// Resolves each path twice from one base directory, once with openat2 and once with walk_beneath,
// and compares the results. The kernel's answer is the expectation, so the table lists paths
// without expected errors, and a system lacking openat2 skips the comparison. The tree is built
// once for the suite and the tests only look things up in it, so cases can share it in any order.
struct WalkCase {
	const char *path;
	bool follow;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.path << (c.follow ? " (follow)" : ""); }

class WalkBeneath : public testing::TestWithParam<WalkCase> {
protected:
	static void SetUpTestSuite()
	{
		// mkdtemp writes the final name into this buffer, so it must be a writable array.
		char tmpl[] = "/tmp/posix-walk.XXXXXX";
		top_ = mkdtemp(tmpl);
		const fs::path base = top_ / "base";
		fs::create_directories(base / "d/e");
		fs::create_directories(top_ / "outside");
		std::system(("touch " + (base / "d/f").string() + " " + (top_ / "outside/secret").string()).c_str());
		// Link targets count from the link's own directory, base/d: "../.." is the parent of base,
		// and "../../outside" the sibling tree. Targets need not exist, which allows loop and
		// nowhere.
		fs::create_symlink("e", base / "d/in");
		fs::create_symlink("../..", base / "d/up");
		fs::create_symlink("../../outside", base / "d/rel");
		fs::create_symlink(top_ / "outside", base / "d/abs");
		fs::create_symlink("rel", base / "d/chain");
		fs::create_symlink("f", base / "d/tofile");
		fs::create_symlink("loop", base / "d/loop");
		fs::create_symlink("nowhere", base / "d/dangling");
	}
	static void TearDownTestSuite() { fs::remove_all(top_); }

	static fs::path top_;
};
fs::path WalkBeneath::top_;

// The kernel's verdict: 0, or the negated errno openat2 gives.
int kernel(int dirfd, const WalkCase &c, struct stat *st)
{
	struct open_how how {};
	// O_PATH with O_NOFOLLOW opens a final symlink itself instead of failing with ELOOP, so the
	// no-follow cases can compare the link's own inode.
	how.flags = O_PATH | O_CLOEXEC | (c.follow ? 0 : O_NOFOLLOW);
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
	// EAGAIN: a rename anywhere on the system raced the kernel's walk through
	// ".."; the layer tries again, and so does the reference.
	long fd;
	// At most 100 tries, after which -EAGAIN is returned. An empty path is sent as ".", because
	// openat2 refuses an empty one with ENOENT.
	int tries = 0;
	do
		fd = syscall(SYS_openat2, dirfd, c.path[0] ? c.path : ".", &how, sizeof(how));
	while (fd < 0 && errno == EAGAIN && ++tries < 100);
	if (fd < 0)
		return -errno;
	fstat(static_cast<int>(fd), st);
	close(static_cast<int>(fd));
	return 0;
}

TEST_P(WalkBeneath, AgreesWithTheKernel)
{
	const WalkCase &c = GetParam();
	UniqueFd base(open((top_ / "base").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(base);
	struct stat want {};
	const int want_rc = kernel(base.get(), c, &want);
	if (want_rc == -ENOSYS)
		GTEST_SKIP() << "no openat2 here to compare with";

	UniqueFd got;
	const int got_rc = walk_beneath(base.get(), c.path, c.follow, got);
	ASSERT_EQ(got_rc, want_rc);
	if (got_rc == 0) {
		struct stat st {};
		ASSERT_EQ(fstat(got.get(), &st), 0);
		// Inode numbers are unique only within one device, so both numbers must match to show the
		// same object.
		EXPECT_EQ(st.st_ino, want.st_ino);
		EXPECT_EQ(st.st_dev, want.st_dev);
	}
}

// Followed, d/up leaves base; not followed, it is just a link inside. The slash in d/in/ forces
// the link to be followed even without follow. d/e/../../d/f climbs exactly to base and stays
// legal, while d/../.. goes one step higher.
INSTANTIATE_TEST_SUITE_P(
	Paths, WalkBeneath,
	testing::Values(WalkCase {"", true}, WalkCase {"d", true}, WalkCase {"d/f", true},
			WalkCase {"d/in", true}, WalkCase {"d/in", false}, WalkCase {"d/in/", false},
			WalkCase {"d/in/../f", true}, WalkCase {"d/e/../../d/f", true},
			WalkCase {"..", true}, WalkCase {"d/../..", true}, WalkCase {"d/up", true},
			WalkCase {"d/up", false}, WalkCase {"d/rel/secret", true},
			WalkCase {"d/abs", true}, WalkCase {"d/abs", false},
			WalkCase {"d/chain/secret", true}, WalkCase {"d/tofile", true},
			WalkCase {"d/tofile/x", true}, WalkCase {"d/f/", true},
			WalkCase {"d/loop", true}, WalkCase {"d/dangling", true},
			WalkCase {"d/dangling", false}, WalkCase {"d/missing/x", true}));

} // namespace
} // namespace posix_test
