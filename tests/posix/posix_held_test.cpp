// The snapshot directory held for the connection between calls: whatever
// changes on disk between two lookups by the same text, the second answers
// for what the text names now, never for the directory held before, never
// for anything outside the share, and with the user's permissions as they
// are now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

constexpr uid_t kNobody = 65534;

class Held : public PosixShare {
public:
	const TempDir &disk() const { return dir_; }

	// Directory rel (parents too) with file f and snapshot name of it, taken through the chain.
	void make_with_snapshot(const std::string &rel, const std::string &name)
	{
		std::string sofar;
		for (size_t pos = 0; pos != std::string::npos;) {
			size_t slash = rel.find('/', pos);
			sofar = rel.substr(0, slash);
			if (::access((dir_ / sofar).c_str(), F_OK) != 0)
				dir_.mkdir(sofar);
			pos = slash == std::string::npos ? slash : slash + 1;
		}
		dir_.write(rel + "/f", name);
		ASSERT_EQ(mkdir(rel + "/.snap/" + name), 0) << rel << ": " << strerror(errno);
	}

protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	static bool lists(const Names &names, const std::string &name)
	{
		return std::find(names.begin(), names.end(), name) != names.end();
	}

	// Waits (at most a few seconds) until the change times of the paths
	// made so far are settled: the layer then answers a check of a held
	// directory it finds unchanged from what it noted at that time.
	static void wait_until_settled()
	{
		struct timespec made;
		clock_gettime(CLOCK_REALTIME_COARSE, &made);
		for (;;) {
			struct timespec now;
			clock_gettime(CLOCK_REALTIME_COARSE, &now);
			if (now.tv_sec > made.tv_sec + 2)
				return;
			usleep(100 * 1000);
		}
	}

	// The inode of a path on disk, not followed at its end.
	ino_t disk_ino(const std::string &rel)
	{
		struct stat sb;
		return ::lstat((dir_ / rel).c_str(), &sb) == 0 ? sb.st_ino : 0;
	}
};

// What the text DIR/.snap names after a change made behind the layer's
// back, once the layer has held it: the snapshot directory whose inode the
// status shows (0: the call must fail with EACCES), and a snapshot the
// listing shows and one it must not.
struct Change {
	const char *what;
	// Makes the change to DIR (a snapshot "mon" of it is held so far);
	// "e" is another directory of the share with a snapshot "wed".
	std::function<void(const TempDir &share, const std::string &dir, const TempDir &outside)> make;
	const char *shows;   // listed after the change ("" for none)
	const char *hides;   // not listed after the change
	bool refused;        // the status and the listing fail with EACCES
	bool as_dir;         // the status is DIR's own: no snapshot directory on disk
};

class HeldChanges : public Held {
protected:
	void SetUp() override
	{
		Held::SetUp();
		make_with_snapshot("e", "wed");
	}

	// dir made with snapshot "mon" beforehand.
	void check(const std::string &dir, bool absolute, const Change &c)
	{
		SCOPED_TRACE(std::string(c.what) + ", " + dir + (absolute ? ", absolute" : ", relative"));
		TempDir outside;
		const std::string snaps = (absolute ? dir_.path() + "/" : std::string()) + dir + "/.snap";
		struct stat sb;
		ASSERT_EQ(stat(snaps, &sb), 0) << strerror(errno);
		ASSERT_EQ(sb.st_ino, disk_ino(dir + "/.snap"));
		auto before = list(snaps);
		ASSERT_TRUE(before && lists(*before, "mon"));
		ASSERT_EQ(stat(snaps + "/mon/f", &sb), 0) << strerror(errno);

		c.make(dir_, dir, outside);

		errno = 0;
		int rc = stat(snaps, &sb);
		auto after = list(snaps);
		if (c.refused) {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(errno, EACCES);
			EXPECT_FALSE(after);
			// Nor is anything below it reached, by the same text as before.
			errno = 0;
			EXPECT_EQ(stat(snaps + "/mon/f", &sb), -1);
			EXPECT_EQ(errno, EACCES);
			return;
		}
		ASSERT_EQ(rc, 0) << strerror(errno);
		// What the text leads to now, links followed as the system follows them.
		struct stat now_dir, now_snap;
		ASSERT_EQ(::stat((dir_ / dir).c_str(), &now_dir), 0);
		if (c.as_dir) {
			EXPECT_EQ(sb.st_ino, now_dir.st_ino);
		} else {
			ASSERT_EQ(::stat((dir_ / (dir + "/.snap")).c_str(), &now_snap), 0);
			EXPECT_EQ(sb.st_ino, now_snap.st_ino);
		}
		ASSERT_TRUE(after);
		if (c.shows[0] != '\0') {
			EXPECT_TRUE(lists(*after, c.shows));
			EXPECT_EQ(stat(snaps + "/" + c.shows + "/f", &sb), 0) << strerror(errno);
		}
		EXPECT_FALSE(lists(*after, c.hides));
		if (std::string(c.hides) == "mon") {
			errno = 0;
			EXPECT_EQ(stat(snaps + "/mon/f", &sb), -1);
			EXPECT_EQ(errno, ENOENT);
		}
	}
};

// The text of a link in DIR's parent to the share's directory "e".
std::string link_to_e(const std::string &dir)
{
	return dir.find('/') == std::string::npos ? "e" : "../e";
}

TEST_F(HeldChanges, TheTextIsJudgedAgainOnEveryCall)
{
	const Change changes[] = {
		{"the directory replaced by another",
		 [](const TempDir &share, const std::string &dir, const TempDir &) {
			 ASSERT_EQ(::rename((share / dir).c_str(), (share / (dir + "-away")).c_str()), 0);
			 share.mkdir(dir);
			 share.write(dir + "/f", "tue");
			 share.mkdir(dir + "/.snap");
			 share.mkdir(dir + "/.snap/tue");
			 share.write(dir + "/.snap/tue/f", "tue");
		 },
		 "tue", "mon", false, false},
		{"the snapshot directory moved away",
		 [](const TempDir &share, const std::string &dir, const TempDir &) {
			 ASSERT_EQ(::rename((share / (dir + "/.snap")).c_str(), (share / (dir + "/away")).c_str()), 0);
		 },
		 "", "mon", false, true},
		{"the snapshot directory replaced by a link",
		 [](const TempDir &share, const std::string &dir, const TempDir &) {
			 ASSERT_EQ(::rename((share / (dir + "/.snap")).c_str(), (share / (dir + "/away")).c_str()), 0);
			 std::string target = "../" + link_to_e(dir) + "/.snap";
			 ASSERT_EQ(::symlink(target.c_str(), (share / (dir + "/.snap")).c_str()), 0);
		 },
		 "", "wed", false, true},
		{"the directory replaced by a link inside the share",
		 [](const TempDir &share, const std::string &dir, const TempDir &) {
			 ASSERT_EQ(::rename((share / dir).c_str(), (share / (dir + "-away")).c_str()), 0);
			 ASSERT_EQ(::symlink(link_to_e(dir).c_str(), (share / dir).c_str()), 0);
		 },
		 "wed", "mon", false, false},
		{"the directory moved out of the share behind a link",
		 [](const TempDir &share, const std::string &dir, const TempDir &outside) {
			 ASSERT_EQ(::rename((share / dir).c_str(), (outside / "moved").c_str()), 0);
			 ASSERT_EQ(::symlink((outside / "moved").c_str(), (share / dir).c_str()), 0);
		 },
		 "", "mon", true, false},
	};
	// Each round on a fresh tree, so no round sees another's; the trees of
	// the settled pass are all made first and left alone until their
	// change times have settled.
	struct Round {
		std::string dir;
		bool absolute;
		const Change *change;
	};
	for (bool settled : {false, true}) {
		SCOPED_TRACE(settled ? "settled" : "just made");
		std::vector<Round> rounds;
		for (bool below : {false, true})
			for (bool absolute : {false, true})
				for (const Change &c : changes) {
					std::string name = (settled ? "s" : "r") + std::to_string(rounds.size());
					rounds.push_back({below ? name + "/b" : name, absolute, &c});
				}
		for (const Round &r : rounds) {
			if (settled)
				make_with_snapshot(r.dir, "mon");
		}
		if (settled)
			wait_until_settled();
		for (const Round &r : rounds) {
			if (!settled)
				make_with_snapshot(r.dir, "mon");
			check(r.dir, r.absolute, *r.change);
		}
	}
}

class HeldAsNobody : public Held {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs a process running as root";
		Held::SetUp();
		nobody_ = connect(kolvar::Identity{kNobody, kNobody, {kNobody}});
	}
	void TearDown() override
	{
		nobody_.reset();
		Held::TearDown();
	}
	std::unique_ptr<kolvar::Connection> nobody_;
};

// Search permission taken away after the layer held the snapshot
// directory refuses the next call, as an open by path would.
TEST_F(HeldAsNobody, PermissionsAreJudgedOnEveryCall)
{
	struct Case {
		const char *dir;
		const char *closed; // the directory whose mode is taken away
	} cases[] = {{"d", "d"}, {"a/b", "a/b"}, {"x/y", "x"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dir);
		make_with_snapshot(c.dir, "mon");
		const std::string snaps = std::string(c.dir) + "/.snap";
		struct stat sb;
		ASSERT_EQ(stat(snaps, &sb, nobody_.get()), 0) << strerror(errno);
		ASSERT_EQ(stat(snaps + "/mon/f", &sb, nobody_.get()), 0) << strerror(errno);

		ASSERT_EQ(::chmod((dir_ / c.closed).c_str(), 0700), 0);
		errno = 0;
		EXPECT_EQ(stat(snaps, &sb, nobody_.get()), -1);
		EXPECT_EQ(errno, EACCES);
		errno = 0;
		EXPECT_FALSE(open(snaps, O_RDONLY | O_DIRECTORY, 0, nobody_.get()));
		EXPECT_EQ(errno, EACCES);
		EXPECT_EQ(stat(snaps + "/mon/f", &sb, nobody_.get()), -1);

		ASSERT_EQ(::chmod((dir_ / c.closed).c_str(), 0755), 0);
		EXPECT_EQ(stat(snaps, &sb, nobody_.get()), 0) << strerror(errno);
	}
}

// A snapshot directory is read as its directory may be read: once the user
// has listed it, taking away read permission of the directory (search
// left) refuses the next listing, also where nothing else of the
// directory changed for a while before.
TEST_F(HeldAsNobody, ReadPermissionIsJudgedOnEveryListing)
{
	const char *dirs[] = {"d", "a/b"};
	for (const char *dir : dirs)
		make_with_snapshot(dir, "mon");
	wait_until_settled();
	for (const char *dir : dirs) {
		SCOPED_TRACE(dir);
		const std::string snaps = std::string(dir) + "/.snap";
		for (int again = 0; again < 2; again++) {
			auto names = list(snaps, nobody_.get());
			ASSERT_TRUE(names) << strerror(errno);
			EXPECT_TRUE(lists(*names, "mon"));
		}
		ASSERT_EQ(::chmod((dir_ / dir).c_str(), 0711), 0);
		errno = 0;
		EXPECT_FALSE(list(snaps, nobody_.get()));
		EXPECT_EQ(errno, EACCES);
		struct stat sb;
		EXPECT_EQ(stat(snaps + "/mon/f", &sb, nobody_.get()), 0) << strerror(errno);
		ASSERT_EQ(::chmod((dir_ / dir).c_str(), 0755), 0);
		auto names = list(snaps, nobody_.get());
		ASSERT_TRUE(names) << strerror(errno);
		EXPECT_TRUE(lists(*names, "mon"));
	}
}

} // namespace
} // namespace posix_test
