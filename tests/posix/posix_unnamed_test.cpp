// Unnamed files: openat(O_TMPFILE) on a directory of the share makes a file
// no listing shows, and linkat(AT_EMPTY_PATH) of its open record gives it a
// name. Both are judged as any change: inside the share, in the live tree,
// not through a stamped record.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

// Drives the share's VFS calls with unnamed files and reads the outcome back from the disk itself.
// SetUp builds one small tree, unnamed_in opens a file with no name in it, and link_in tries to
// give that file a name. Two tables of paths, stamps and expected errno values feed the refusal
// tests. The calls report failure through errno, so it is read right after the call, and directory
// listings then show that a refusal left no name behind.
constexpr NTTIME kStamp = 133'000'000'000'000'000ULL;

class Unnamed : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	// a/f, a snapshot a/.snap/s1 of it, and a/out, a link out of the share.
	void SetUp() override
	{
		PosixShare::SetUp();
		dir_.mkdir("a");
		dir_.write("a/f", "old");
		// Comes after the write of a/f, so that s1 holds f with "old", and before the symlink, so
		// that a/out belongs to the live tree alone.
		ASSERT_EQ(mkdir("a/.snap/s1"), 0) << strerror(errno);
		ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "a/out").c_str()), 0);
	}

	// Returns null when the open fails and leaves the reason in errno. A nonzero twrp stamps the
	// directory's name before the open, so the layer sees a request for a past version of dir.
	std::unique_ptr<OpenFile> unnamed_in(const std::string &dir, NTTIME twrp = 0)
	{
		auto f = std::make_unique<OpenFile>(dir);
		f->name->twrp = twrp;
		f->fsp.conn = conn_->conn();
		// O_TMPFILE needs write access, so O_RDONLY could not be used here.
		int fd = smb_vfs_call_openat(top(), conn_->conn()->cwd_fsp, f->name.get(), f->get(),
					     O_TMPFILE | O_WRONLY, 0600);
		if (fd < 0)
			return nullptr;
		// Later calls take the descriptor from this record, so without it the write and link tests
		// would not reach the new file.
		f->fsp.fd = fd;
		return f;
	}

	// linkat(AT_EMPTY_PATH) of f's open file at path; 0 or -1 with errno.
	int link_in(OpenFile &f, const std::string &path, NTTIME src_twrp = 0, NTTIME dst_twrp = 0)
	{
		// The empty source name makes AT_EMPTY_PATH act on the open file. Source and destination
		// carry separate stamps, so a case can spoil one side and leave the other live.
		Fname here(""), there(path);
		here->twrp = src_twrp;
		there->twrp = dst_twrp;
		return smb_vfs_call_linkat(top(), f.get(), here.get(), conn_->conn()->cwd_fsp,
					   there.get(), AT_EMPTY_PATH);
	}

	// Reads the directory without going through the share, so nothing the layer hides is missed.
	// The iterator gives entries in no fixed order, hence the sort before lists are compared.
	Names on_disk(const std::string &path) const
	{
		Names names;
		for (const auto &e : std::filesystem::directory_iterator(path))
			names.push_back(e.path().filename());
		std::sort(names.begin(), names.end());
		return names;
	}

	TempDir outside_;
};

TEST_F(Unnamed, MadeWithoutANameAndLinkedInWhole)
{
	auto f = unnamed_in("a");
	ASSERT_TRUE(f) << strerror(errno);
	// Written while the file has no name, so finding "new" in a/g later proves that the link named
	// this very file and not a fresh one.
	ASSERT_EQ(smb_vfs_call_pwrite(top(), f->get(), "new", 3, 0), 3);
	EXPECT_EQ(on_disk(dir_ / "a"), (Names {".snap", "f", "out"}));

	ASSERT_EQ(link_in(*f, "a/g"), 0) << strerror(errno);
	EXPECT_EQ(dir_.read("a/g"), "new");
	EXPECT_EQ(dir_.read("a/f"), "old");
	// Once named it is linked by its name, not by the descriptor.
	EXPECT_EQ(link_in(*f, "a/h"), -1);
	EXPECT_EQ(errno, EINVAL);
	close(std::move(f));
	// g is the one addition; h is absent, so the refused second link made nothing.
	EXPECT_EQ(on_disk(dir_ / "a"), (Names {".snap", "f", "g", "out"}));
}

TEST_F(Unnamed, LinkedOnlyWhereTheNameIsFree)
{
	auto f = unnamed_in("a");
	ASSERT_TRUE(f) << strerror(errno);
	// A link never replaces its target: the name is taken, so the call fails and a/f keeps its
	// data.
	EXPECT_EQ(link_in(*f, "a/f"), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(dir_.read("a/f"), "old");
	close(std::move(f));
}

struct OpenRefusal {
	const char *what;
	const char *dir;
	NTTIME twrp;
	int err;
};

// GoogleTest finds this by argument lookup and prints the case's name on failure instead of the
// raw bytes of the struct.
void PrintTo(const OpenRefusal &c, std::ostream *os) { *os << c.what; }

class UnnamedOpenRefused : public Unnamed, public testing::WithParamInterface<OpenRefusal> {};

TEST_P(UnnamedOpenRefused, AndNothingIsMade)
{
	const OpenRefusal &c = GetParam();
	auto before = on_disk(dir_ / "a/.snap/s1");
	EXPECT_FALSE(unnamed_in(c.dir, c.twrp));
	EXPECT_EQ(errno, c.err) << strerror(errno);
	EXPECT_EQ(on_disk(dir_ / "a/.snap/s1"), before);
	EXPECT_TRUE(on_disk(outside_.path()).empty());
}

// Places in a snapshot give EROFS and places off the share EACCES. The last case names the live
// directory a, so its stamp alone causes the refusal. The what strings become test names and must
// be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Cases, UnnamedOpenRefused,
	testing::Values(OpenRefusal {"in_a_snapshot", "a/.snap/s1", 0, EROFS},
			OpenRefusal {"in_the_snapshot_directory", "a/.snap", 0, EROFS},
			OpenRefusal {"outside_the_share", "a/out", 0, EACCES},
			OpenRefusal {"above_the_root", "..", 0, EACCES},
			OpenRefusal {"through_a_stamped_record", "a", kStamp, EROFS}),
	[](const auto &info) { return std::string(info.param.what); });

// The values are positional, source stamp before destination stamp: {"a/x", 0, kStamp} stamps the
// new name, {"a/x", kStamp, 0} the open file's.
struct LinkRefusal {
	const char *what;
	const char *dst;
	NTTIME src_twrp, dst_twrp;
	int err;
};

void PrintTo(const LinkRefusal &c, std::ostream *os) { *os << c.what; }

class UnnamedLinkRefused : public Unnamed, public testing::WithParamInterface<LinkRefusal> {};

TEST_P(UnnamedLinkRefused, AndTheFileStaysUnnamed)
{
	const LinkRefusal &c = GetParam();
	// Opened live and without a stamp, so the open succeeds and the refusal can come from the link
	// alone.
	auto f = unnamed_in("a");
	ASSERT_TRUE(f) << strerror(errno);
	auto snap = on_disk(dir_ / "a/.snap/s1");
	EXPECT_EQ(link_in(*f, c.dst, c.src_twrp, c.dst_twrp), -1);
	EXPECT_EQ(errno, c.err) << strerror(errno);
	EXPECT_EQ(on_disk(dir_ / "a/.snap/s1"), snap);
	EXPECT_TRUE(on_disk(outside_.path()).empty());
	EXPECT_EQ(on_disk(dir_ / "a"), (Names {".snap", "f", "out"}));
	close(std::move(f));
}

// Both stamped cases aim at a/x, which is free and inside the share, so nothing but the stamp can
// refuse them.
INSTANTIATE_TEST_SUITE_P(
	Cases, UnnamedLinkRefused,
	testing::Values(LinkRefusal {"into_a_snapshot", "a/.snap/s1/x", 0, 0, EROFS},
			LinkRefusal {"outside_the_share", "a/out/x", 0, 0, EACCES},
			LinkRefusal {"at_a_stamped_name", "a/x", 0, kStamp, EROFS},
			LinkRefusal {"from_a_stamped_record", "a/x", kStamp, 0, EROFS}),
	[](const auto &info) { return std::string(info.param.what); });

// Files that are not unnamed ones of the live tree are not linked by descriptor.
TEST_F(Unnamed, OtherOpenFilesAreNotLinkedByDescriptor)
{
	auto named = open("a/f", O_WRONLY);
	ASSERT_TRUE(named) << strerror(errno);
	EXPECT_EQ(link_in(*named, "a/x"), -1);
	EXPECT_EQ(errno, EINVAL);
	close(std::move(named));

	// This file has a name too, yet the expected error is EROFS and not EINVAL: lying in a
	// snapshot decides first.
	auto in_snapshot = open("a/.snap/s1/f", O_RDONLY);
	ASSERT_TRUE(in_snapshot) << strerror(errno);
	EXPECT_EQ(link_in(*in_snapshot, "a/x"), -1);
	EXPECT_EQ(errno, EROFS);
	close(std::move(in_snapshot));

	auto f = unnamed_in("a");
	ASSERT_TRUE(f) << strerror(errno);
	// The file itself could be linked; the nonempty source name is what makes this call invalid.
	Fname some("a/f"), there("a/x");
	EXPECT_EQ(smb_vfs_call_linkat(top(), f->get(), some.get(), conn_->conn()->cwd_fsp, there.get(),
				      AT_EMPTY_PATH),
		  -1);
	EXPECT_EQ(errno, EINVAL) << "a name given with AT_EMPTY_PATH";
	close(std::move(f));
	EXPECT_EQ(on_disk(dir_ / "a"), (Names {".snap", "f", "out"}));
}

} // namespace
} // namespace posix_test
