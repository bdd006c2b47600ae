// Links and ".." that lead out of the share: refused with EACCES unless the
// share allows wide links; links and ".." that stay inside keep working.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <kolvar/memctx.h>

#include "posix_fixture.hpp"

namespace posix_test {
namespace {

// How the directory an operation reaches is named, from the share root.
enum class Kind { absolute_out, relative_out, chain_out, link_inside, dotdot_inside };

struct KindCase {
	const char *name;
	Kind kind;
	const char *base; // the directory, from the share root
	bool leaves;      // whether it lies outside the share
};

// The paths d/abs, d/rel, d/chain and d/in are links that Links::SetUp makes, so a row here needs
// its link there. d/../e uses no link: it goes up from d to the share root and down into e.
const KindCase kKinds[] = {
	{"AbsoluteOut", Kind::absolute_out, "d/abs", true},
	{"RelativeOut", Kind::relative_out, "d/rel", true},
	{"ChainOut", Kind::chain_out, "d/chain", true},
	{"LinkInside", Kind::link_inside, "d/in", false},
	{"DotDotInside", Kind::dotdot_inside, "d/../e", false},
};

// The share holds d, with the links, and e. A second temporary directory outside it gets the same
// f and l as e but another text, so "inside" or "secret" tells which side was read.
class Links : public PosixShare {
protected:
	void SetUp() override
	{
		PosixShare::SetUp();
		// The relative paths out of the share are built from this last component. They hold only
		// while both temporary directories have the same parent: from d, "../.." is that parent.
		const std::string out_name = std::filesystem::path(outside_.path()).filename();
		plant(outside_, "", "secret");
		plant(dir_, "e/", "inside");
		dir_.mkdir("d");
		dir_.write("d/f", "d");
		ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "d/abs").c_str()), 0);
		ASSERT_EQ(symlink(("../../" + out_name).c_str(), (dir_ / "d/rel").c_str()), 0);
		// chain leads to hop, hop to rel and rel out of the share, so three links are followed
		// before the path leaves.
		ASSERT_EQ(symlink("hop", (dir_ / "d/chain").c_str()), 0);
		ASSERT_EQ(symlink("rel", (dir_ / "d/hop").c_str()), 0);
		ASSERT_EQ(symlink("../e", (dir_ / "d/in").c_str()), 0);
	}

	// DIR/f holding text, with an attribute, and DIR/l -> f.
	static void plant(const TempDir &t, const std::string &dir, const std::string &text)
	{
		if (!dir.empty())
			t.mkdir(dir);
		t.write(dir + "f", text);
		// The one-byte value and, below, the one-byte link body "f" are what the getxattr and
		// readlinkat rows of kOps count on when they compare a length with 1.
		ASSERT_EQ(::setxattr((t / (dir + "f")).c_str(), "user.tag", "t", 1, 0), 0)
			<< strerror(errno);
		ASSERT_EQ(symlink("f", (t / (dir + "l")).c_str()), 0);
	}

	connection_struct *conn() { return conn_->conn(); }

	TempDir outside_;
};

class WideLinks : public Links {
protected:
	std::string share_options() const override { return "wide links = yes\n"; }
};

// Declared ahead because of a circle: OpCase::run takes a LinksTable, and LinksTable has OpCase in
// its parameter type.
class LinksTable;

// One operation on the directory base names; 0, or -1 with errno.
struct OpCase {
	const char *name;
	std::function<int(LinksTable &, const std::string &base)> run;
};

// The third parameter picks the share's wide links setting, so one test body covers both. The
// lambdas in kOps are not members and need the public section below.
class LinksTable : public Links,
		   public testing::WithParamInterface<std::tuple<OpCase, KindCase, bool>> {
protected:
	std::string share_options() const override
	{
		return std::get<2>(GetParam()) ? "wide links = yes\n" : "wide links = no\n";
	}

public:
	// What the operation table reaches.
	using Links::chdir;
	using Links::conn;
	using Links::lstat;
	using Links::mkdir;
	using Links::stat;
	vfs_handle_struct *handle() { return top(); }
	files_struct *cwd() { return conn()->cwd_fsp; }
	MEM_CTX *mem() { return mem_; }
	using Links::open_close;
};

using T = LinksTable;

// Rows use what plant leaves in a directory, f and l, or create one of new, newdir, moved, linked
// and newlink. The test looks for just those names outside the share, so a row that creates
// another name needs its own check there. Results such as a length or a pointer are turned into 0
// or -1 here.
const OpCase kOps[] = {
	{"stat", [](T &s, const std::string &b) { return s.stat(b + "/f", nullptr); }},
	{"lstat", [](T &s, const std::string &b) { return s.lstat(b + "/f", nullptr); }},
	{"openRead", [](T &s, const std::string &b) { return s.open_close(b + "/f", O_RDONLY); }},
	{"openWrite", [](T &s, const std::string &b) { return s.open_close(b + "/f", O_WRONLY); }},
	{"openCreate",
	 [](T &s, const std::string &b) { return s.open_close(b + "/new", O_WRONLY | O_CREAT); }},
	{"openCreateExcl",
	 [](T &s, const std::string &b) {
		 return s.open_close(b + "/new", O_WRONLY | O_CREAT | O_EXCL);
	 }},
	{"readlinkat",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/l");
		 char buf[16];
		 return smb_vfs_call_readlinkat(s.handle(), s.cwd(), f.get(), buf,
						sizeof(buf)) == 1 ? 0 : -1;
	 }},
	{"unlinkat",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 return smb_vfs_call_unlinkat(s.handle(), s.cwd(), f.get(), 0);
	 }},
	{"mkdirat", [](T &s, const std::string &b) { return s.mkdir(b + "/newdir"); }},
	{"renameatSource",
	 [](T &s, const std::string &b) {
		 // The target is in the share root, so the source alone decides the outcome;
		 // renameatTarget turns this round with d/f as its source.
		 Fname from(b + "/f"), to("moved");
		 return smb_vfs_call_renameat(s.handle(), s.cwd(), from.get(),
					      s.cwd(), to.get());
	 }},
	{"renameatTarget",
	 [](T &s, const std::string &b) {
		 Fname from("d/f"), to(b + "/moved");
		 return smb_vfs_call_renameat(s.handle(), s.cwd(), from.get(),
					      s.cwd(), to.get());
	 }},
	{"symlinkat",
	 [](T &s, const std::string &b) {
		 Fname body("f"), at(b + "/newlink");
		 return smb_vfs_call_symlinkat(s.handle(), body.get(), s.cwd(), at.get());
	 }},
	{"linkatSource",
	 [](T &s, const std::string &b) {
		 Fname from(b + "/f"), to("linked");
		 return smb_vfs_call_linkat(s.handle(), s.cwd(), from.get(),
					    s.cwd(), to.get(), 0);
	 }},
	{"linkatTarget",
	 [](T &s, const std::string &b) {
		 Fname from("d/f"), to(b + "/linked");
		 return smb_vfs_call_linkat(s.handle(), s.cwd(), from.get(),
					    s.cwd(), to.get(), 0);
	 }},
	{"chmod",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 return smb_vfs_call_chmod(s.handle(), f.get(), 0600);
	 }},
	{"ntimes",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 return smb_vfs_call_ntimes(s.handle(), f.get(), nullptr);
	 }},
	{"getxattr",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 char buf[8];
		 return smb_vfs_call_getxattr(s.handle(), f.get(), "user.tag", buf, sizeof(buf)) == 1
				? 0 : -1;
	 }},
	{"setxattr",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 return smb_vfs_call_setxattr(s.handle(), f.get(), "user.new", "v", 1, 0);
	 }},
	{"listxattr",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 char buf[256];
		 return smb_vfs_call_listxattr(s.handle(), f.get(), buf, sizeof(buf)) > 0 ? 0 : -1;
	 }},
	{"realpath",
	 [](T &s, const std::string &b) {
		 Fname f(b + "/f");
		 smb_filename *r = smb_vfs_call_realpath(s.handle(), s.mem(), f.get());
		 return r != nullptr ? 0 : -1;
	 }},
	{"chdir", [](T &s, const std::string &b) { return s.chdir(b); }},
	{"getRealFilename",
	 [](T &s, const std::string &b) {
		 Fname f(b);
		 char *found = nullptr;
		 // On a file system that tells case apart, asking for "F" where only f exists means the
		 // directory has to be read, not just looked up in.
		 int rc = smb_vfs_call_get_real_filename(s.handle(), f.get(), "F", s.mem(), &found);
		 return rc == 0 && found != nullptr && strcmp(found, "f") == 0 ? 0 : -1;
	 }},
	{"diskFree",
	 [](T &s, const std::string &b) {
		 Fname f(b);
		 uint64_t bsize, dfree, dsize;
		 return smb_vfs_call_disk_free(s.handle(), f.get(), &bsize, &dfree, &dsize) ==
				static_cast<uint64_t>(-1) ? -1 : 0;
	 }},
};

// 23 operations, 5 kinds and 2 settings make 230 tests. In 23 x 3 = 69 of them, where the path
// leaves the share and wide links are off, the operation has to be refused. In the other 161 it
// has to succeed, which shows that the check does not refuse too much.
TEST_P(LinksTable, RefusedOutOfTheShareUnlessWideLinksAreAllowed)
{
	const auto &[op, kind, wide] = GetParam();
	errno = 0;
	int rc = op.run(*this, kind.base);
	if (kind.leaves && !wide) {
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(errno, EACCES) << strerror(errno);
		// Nothing outside changed.
		EXPECT_EQ(outside_.read("f"), "secret");
		EXPECT_FALSE(std::filesystem::exists(outside_ / "new"));
		EXPECT_FALSE(std::filesystem::exists(outside_ / "newdir"));
		EXPECT_FALSE(std::filesystem::exists(outside_ / "moved"));
		EXPECT_FALSE(std::filesystem::exists(outside_ / "linked"));
		// exists follows links, but newlink would point to the outside f, which is there, so a
		// link made by mistake is seen.
		EXPECT_FALSE(std::filesystem::exists(outside_ / "newlink"));
	} else {
		EXPECT_EQ(rc, 0) << strerror(errno);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Ops, LinksTable,
	testing::Combine(testing::ValuesIn(kOps), testing::ValuesIn(kKinds), testing::Bool()),
	[](const auto &info) {
		// Gives names such as renameatSource_ChainOut_Wide. GoogleTest wants them unique and made
		// of letters, digits and underscores.
		return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
		       (std::get<2>(info.param) ? "_Wide" : "_Contained");
	});

// The last component: an operation on the link itself is not one through it.
TEST_F(Links, TheLinkItselfCanBeSeenButNotFollowed)
{
	struct stat st;
	errno = 0;
	EXPECT_EQ(stat("d/abs", &st), -1);
	EXPECT_EQ(errno, EACCES);
	ASSERT_EQ(lstat("d/abs", &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	Fname link("d/rel");
	char buf[256];
	EXPECT_GT(smb_vfs_call_readlinkat(top(), conn()->cwd_fsp, link.get(), buf, sizeof(buf)), 0);
	EXPECT_EQ(smb_vfs_call_unlinkat(top(), conn()->cwd_fsp, link.get(), 0), 0) << strerror(errno);
	EXPECT_TRUE(std::filesystem::exists(outside_ / "f"));
	// A trailing slash makes lstat follow the link.
	errno = 0;
	EXPECT_EQ(lstat("d/abs/", &st), -1);
	EXPECT_EQ(errno, EACCES);
}

TEST_F(Links, AbsolutePathsAndDotDotAboveTheRoot)
{
	const std::string out_name = std::filesystem::path(outside_.path()).filename();
	// In turn: an absolute path outside, a step above the root, an absolute path that starts in
	// the share and leaves it, and a descent into d with two steps up. What counts is where a path
	// ends, not how it begins.
	for (const std::string &path : {outside_ / "f", "../" + out_name + "/f",
					dir_ / "../" + out_name + "/f", std::string("d/../../") + out_name + "/f"}) {
		SCOPED_TRACE(path);
		errno = 0;
		EXPECT_EQ(stat(path, nullptr), -1);
		EXPECT_EQ(errno, EACCES) << strerror(errno);
		EXPECT_FALSE(read_file(path));
	}
	EXPECT_EQ(read_file(dir_ / "e/f"), "inside");
	EXPECT_EQ(read_file(dir_ / "d/in/f"), "inside");
	// Errors that are not about the share pass up as they are.
	errno = 0;
	EXPECT_EQ(stat("d/missing/f", nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(stat("d/f/x", nullptr), -1);
	// errno is not cleared in between, but the value left over would be ENOENT, so ENOTDIR has to
	// come from this call.
	EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Links, FromADeeperCurrentDirectory)
{
	// From here on relative names start at d while the boundary stays at the share root: ../e is
	// allowed, a path through ../.. is not.
	ASSERT_EQ(chdir("d"), 0) << strerror(errno);
	EXPECT_EQ(read_file("in/f"), "inside"); // climbs above d, stays inside
	EXPECT_EQ(read_file("../e/f"), "inside");
	EXPECT_FALSE(read_file("rel/f"));
	EXPECT_FALSE(read_file("../../" + std::string(std::filesystem::path(outside_.path()).filename()) + "/f"));
	EXPECT_EQ(mkdir("../e/made"), 0) << strerror(errno);
	EXPECT_TRUE(std::filesystem::is_directory(dir_ / "e/made"));
	errno = 0;
	EXPECT_EQ(chdir("abs"), -1);
	EXPECT_EQ(errno, EACCES);
}

// Opening with O_CREAT and without O_EXCL follows a link in the last component and creates its
// missing target, so without the refusal "made" would appear outside the share.
TEST_F(Links, ADanglingLinkOutIsNotCreatedThrough)
{
	ASSERT_EQ(symlink((outside_ / "made").c_str(), (dir_ / "d/dangle").c_str()), 0);
	errno = 0;
	EXPECT_FALSE(open("d/dangle", O_WRONLY | O_CREAT, 0644));
	EXPECT_EQ(errno, EACCES);
	EXPECT_FALSE(std::filesystem::exists(outside_ / "made"));
}

TEST_F(WideLinks, LinksOutAreFollowed)
{
	EXPECT_EQ(read_file("d/abs/f"), "secret");
	EXPECT_EQ(read_file("d/chain/f"), "secret");
	EXPECT_EQ(read_file(outside_ / "f"), "secret");
}

} // namespace
} // namespace posix_test
