// Birth times of snapshot entries read while a listing of their snapshot
// directory is open (the layer reads them relative to the open directory):
// the same answers as with no listing open, no link followed out of the
// share, and nothing answered from a listing that is closed or whose path
// no longer means the same directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

constexpr const char *kBtime = "ceph.snap.btime";
constexpr const char *kBtimeStore = "user.ceph.snap.btime";

class Listing : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	// A snapshot NAME of directory dir (relative to the share) with the given birth time.
	void snapshot(const std::string &dir, const std::string &name, const std::string &btime)
	{
		ASSERT_EQ(mkdir(dir + "/.snap/" + name), 0) << strerror(errno);
		std::string path = dir_ / (dir + "/.snap/" + name);
		ASSERT_EQ(::setxattr(path.c_str(), kBtimeStore, btime.data(), btime.size(), 0), 0);
	}

	// The birth time of path read through the chain; errno's name on failure.
	std::string btime(const std::string &path)
	{
		errno = 0;
		auto got = getxattr(path, kBtime);
		return got ? *got : std::string("errno ") + strerrorname_np(errno);
	}

	void SetUp() override
	{
		PosixShare::SetUp();
		dir_.mkdir("d");
		dir_.write("d/f", "now");
		snapshot("d", "mon", "1700000000.000000000");
		snapshot("d", "tue", "1700086400.500000000");
	}
};

TEST_F(Listing, EntriesReadTheSameWithTheListingOpenOrNot)
{
	struct Case {
		const char *path;
		const char *want;
	} cases[] = {
		{"d/.snap/mon", "1700000000.000000000"},
		{"d/.snap/tue", "1700086400.500000000"},
		{"d/.snap/wed", "errno ENOENT"},
		{"d/.snap/mon/f", "errno ENODATA"}, // below an entry: no birth time
	};
	for (const Case &c : cases)
		EXPECT_EQ(btime(c.path), c.want) << c.path << ", no listing open";
	auto listing = open("d/.snap", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(listing) << strerror(errno);
	for (const Case &c : cases)
		EXPECT_EQ(btime(c.path), c.want) << c.path << ", listing open";
	// The buffer's size is honoured on either road.
	Fname f("d/.snap/mon");
	char small[4];
	errno = 0;
	EXPECT_EQ(smb_vfs_call_getxattr(top(), f.get(), kBtime, small, sizeof(small)), -1);
	EXPECT_EQ(errno, ERANGE);
	EXPECT_EQ(smb_vfs_call_getxattr(top(), f.get(), kBtime, nullptr, 0), 20);
	close(std::move(listing));
}

// An entry planted in the snapshot directory as a link out of the share
// (which no request can make) is refused, listing open or not.
TEST_F(Listing, AnEntryLinkingOutOfTheShareIsRefused)
{
	TempDir outside;
	outside.mkdir("snap");
	std::string value = "1800000000.000000000";
	ASSERT_EQ(::setxattr((outside / "snap").c_str(), kBtimeStore, value.data(), value.size(), 0),
		  0);
	ASSERT_EQ(::symlink((outside / "snap").c_str(), (dir_ / "d/.snap/out").c_str()), 0);
	EXPECT_EQ(btime("d/.snap/out"), "errno EACCES");
	auto listing = open("d/.snap", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(listing) << strerror(errno);
	EXPECT_EQ(btime("d/.snap/out"), "errno EACCES");
	close(std::move(listing));
}

// Once the listing is closed (by descriptor, or as the host's directory
// handle), or the current directory changes, the path is resolved again.
TEST_F(Listing, NothingIsAnsweredFromAListingNoLongerOpen)
{
	auto replace_d = [&] {
		ASSERT_EQ(::rename((dir_ / "d").c_str(), (dir_ / "old").c_str()), 0);
		dir_.mkdir("d");
		snapshot("d", "mon", "1600000000.000000000");
	};
	{
		auto listing = open("d/.snap", O_RDONLY | O_DIRECTORY);
		ASSERT_TRUE(listing) << strerror(errno);
		ASSERT_EQ(btime("d/.snap/mon"), "1700000000.000000000");
		close(std::move(listing));
	}
	replace_d();
	EXPECT_EQ(btime("d/.snap/mon"), "1600000000.000000000") << "after close";

	ASSERT_TRUE(list("d/.snap"));
	ASSERT_EQ(::rename((dir_ / "d").c_str(), (dir_ / "older").c_str()), 0);
	ASSERT_EQ(::rename((dir_ / "old").c_str(), (dir_ / "d").c_str()), 0);
	EXPECT_EQ(btime("d/.snap/mon"), "1700000000.000000000") << "after a listing";

	// The same text below another current directory names another directory.
	dir_.mkdir("sub");
	dir_.mkdir("sub/d");
	snapshot("sub/d", "mon", "1500000000.000000000");
	auto listing = open("d/.snap", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(listing) << strerror(errno);
	ASSERT_EQ(chdir("sub"), 0) << strerror(errno);
	EXPECT_EQ(btime("d/.snap/mon"), "1500000000.000000000") << "after chdir";
	close(std::move(listing));
}

} // namespace
} // namespace posix_test
