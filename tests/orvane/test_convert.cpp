// Timewarp conversion: a path and a snapshot second to the path inside the
// matching snapshot, through the name's own snapshot directory or its
// parent's.
#include <functional>

#include <kolvar/config.hpp>

#include "redirect_fixture.hpp"

namespace orvane_redirect_test {
namespace {

using Setup = std::function<void(memfs::Chain &)>;

// Result of one conversion. A failed call leaves path empty, so an expected value such as
// {-ENOENT, ""} can be compared without looking at the buffer.
struct Converted {
	int ret;
	std::string path; // meaningful when ret is 0
};

// Builds a fresh chain for each conversion. ConvertTable calls this twice per case, and a fault
// armed in setup with When::once() must be there for both conversions, not used up by the first.
Converted run(const Setup &setup, const char *name, bool dir_only)
{
	memfs::Chain chain(&orvane_fns);
	setup(chain);
	char buf[ORVANE_PATH_BUF];
	// Cleared after setup so that an errno left by building the tree cannot pass for the reason of
	// a failing call. One case below makes stat fail with errno 0 and expects -EIO.
	errno = 0;
	int ret = dir_only ? orvane_gmt_convert_dir(chain.top(), name, kSnapSecs, buf, sizeof(buf))
			   : orvane_gmt_convert(chain.top(), name, kSnapSecs, buf, sizeof(buf));
	// buf is not initialised, so its text is read only after a return of 0.
	return {ret, ret == 0 ? std::string(buf) : std::string()};
}

// One tree and one name with two expectations. Where as_dir fails and any succeeds, the second
// result shows that the conversion went on to the parent road after its first attempt.
struct ConvertCase {
	const char *what;
	Setup setup;
	const char *name;
	Converted as_dir; // orvane_gmt_convert_dir
	Converted any;    // orvane_gmt_convert
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's text for a
// parameter instead of its raw bytes.
void PrintTo(const ConvertCase &c, std::ostream *os) { *os << c.what; }

class ConvertTable : public ::testing::TestWithParam<ConvertCase> {
protected:
	TraceLevel trace_;
	kolvar::log::Capture log_;
};

TEST_P(ConvertTable, ConvertsAsSpecified)
{
	const ConvertCase &c = GetParam();
	// Declared ahead of the runs, so it is destroyed after both chains made inside run() are gone.
	LeakCheck leaks;
	Converted as_dir = run(c.setup, c.name, true);
	EXPECT_EQ(as_dir.ret, c.as_dir.ret);
	EXPECT_EQ(as_dir.path, c.as_dir.path);
	Converted any = run(c.setup, c.name, false);
	EXPECT_EQ(any.ret, c.any.ret);
	EXPECT_EQ(any.path, c.any.path);
}

// a/b with a file f; the snapshot s1 of a/b at the requested second.
void tree_ab(memfs::Chain &c)
{
	c.fs().add_dir("a/b");
	c.fs().add_file("a/b/f", "live");
	// The whole second of kBtime equals kSnapSecs, 1700000000, while kBtimeEarlier falls on
	// 1699999995; the traced messages in ConvertTest show both numbers.
	c.fs().add_snapshot("a/b", "s1", kBtime);
}

// Snapshots of a/b that do not serve, and p1 of its parent a that does.
Setup parent_serves(std::function<void(memfs::MemFs &)> own)
{
	// own is captured by value because the returned setup runs after parent_serves has returned.
	// Each case built with this helper expects the directory conversion to fail and the full one
	// to end at a/.snap/p1/b.
	return [own](memfs::Chain &c) {
		c.fs().add_dir("a/b");
		own(c.fs());
		c.fs().add_snapshot("a", "p1", kBtime);
	};
}

const ConvertCase kConvertCases[] = {
	{"directory through its own snapshot directory first",
	 [](memfs::Chain &c) {
		 tree_ab(c);
		 // p1 would match as well, so getting a/b/.snap/s1 from both functions proves that the
		 // name's own snapshot directory is tried first.
		 c.fs().add_snapshot("a", "p1", kBtime);
	 },
	 "a/b", {0, "a/b/.snap/s1"}, {0, "a/b/.snap/s1"}},
	{"file through its parent's snapshot directory", tree_ab, "a/b/f",
	 {-ENOTDIR, ""}, {0, "a/b/.snap/s1/f"}},
	{"absolute file inside the share", tree_ab, "/srv/a/a/b/f",
	 {-ENOTDIR, ""}, {0, "/srv/a/a/b/.snap/s1/f"}},
	{"single component: the current directory's snapshot directory",
	 [](memfs::Chain &c) {
		 c.fs().add_file("f", "live");
		 // With no slash in the name the parent is empty, and the snapshot directory path is plain
		 // ".snap", without a leading slash.
		 c.fs().add_snapshot("", "r1", kBtime);
	 },
	 "f", {-ENOTDIR, ""}, {0, ".snap/r1/f"}},
	{"empty name: the current directory itself",
	 [](memfs::Chain &c) { c.fs().add_snapshot("", "r1", kBtime); },
	 "", {0, ".snap/r1"}, {0, ".snap/r1"}},
	{"empty name whose first attempt fails searches the same directory again",
	 [](memfs::Chain &c) {
		 c.fs().add_snapshot("", "r1", kBtime);
		 // The single fault fails the directory conversion outright. In the full conversion it
		 // spends itself on the first attempt; the parent of "" is "" again, so the second attempt
		 // finds r1 and appends an empty last component, which gives the trailing slash in
		 // ".snap/r1/".
		 c.fs().fail("stat", EIO, memfs::When::once(), ".snap");
	 },
	 "", {-EIO, ""}, {0, ".snap/r1/"}},
	{"root: the parent road refuses it",
	 [](memfs::Chain &c) { c.fs().add_snapshot("", "r1", kBtime); },
	 "/", {-ENOENT, ""}, {-EINVAL, ""}},
	{"trailing slash failing as a directory keeps an empty last component",
	 [](memfs::Chain &c) {
		 tree_ab(c);
		 // "a/b/" plus "/.snap" gives the doubled slash, and only that spelling fails. The parent
		 // road splits "a/b/" into "a/b" and an empty last component, so it stats a/b/.snap, finds
		 // s1 and ends in a slash.
		 c.fs().fail("stat", ENOENT, memfs::When::always(), "a/b//.snap");
	 },
	 "a/b/", {-ENOENT, ""}, {0, "a/b/.snap/s1/"}},
	{"two entries with the same second: the first the reader yields wins",
	 [](memfs::Chain &c) {
		 c.fs().add_dir("a/b");
		 c.fs().add_snapshot("a/b", "zz", kBtime);
		 // The fraction is dropped before comparing, so .9 still falls on second 1700000000. "aa"
		 // sorts before "zz" but was added later, which shows that listing order decides and not
		 // the name.
		 c.fs().add_snapshot("a/b", "aa", "1700000000.9");
	 },
	 "a/b", {0, "a/b/.snap/zz"}, {0, "a/b/.snap/zz"}},
	{"unreadable birth time ahead of the match ends the search",
	 parent_serves([](memfs::MemFs &fs) {
		 // The entry is not skipped: its ENODATA ends the listing although s1 behind it would
		 // match. Only the parent road then yields a path.
		 fs.add_snapshot_without_btime("a/b", "bad");
		 fs.add_snapshot("a/b", "s1", kBtime);
	 }),
	 "a/b", {-ENODATA, ""}, {0, "a/.snap/p1/b"}},
	{"snapshot directory holding only . and ..",
	 parent_serves([](memfs::MemFs &fs) { fs.add_dir("a/b/.snap"); }),
	 "a/b", {-ENOENT, ""}, {0, "a/.snap/p1/b"}},
	{"snapshot directory the user may not list",
	 parent_serves([](memfs::MemFs &fs) {
		 fs.add_snapshot("a/b", "s1", kBtime);
		 // s1 carries the right second, so -EACCES can come only from the permission check and not
		 // from a search without a match.
		 fs.set_mode("a/b/.snap", 0);
	 }),
	 "a/b", {-EACCES, ""}, {0, "a/.snap/p1/b"}},
	{"own snapshot directory lacks the second, the parent's holds it",
	 parent_serves([](memfs::MemFs &fs) { fs.add_snapshot("a/b", "s1", kBtimeEarlier); }),
	 "a/b", {-ENOENT, ""}, {0, "a/.snap/p1/b"}},
	{"the parent road's own failure is what comes back",
	 [](memfs::Chain &c) {
		 c.fs().add_dir("a/b");
		 c.fs().add_snapshot("a/b", "s1", kBtimeEarlier);
		 c.fs().add_snapshot("a", "p1", kBtimeEarlier);
		 // The two roads fail differently on purpose: the own directory has no match (ENOENT) and
		 // the parent's may not be listed (EACCES). The full conversion must report the second
		 // error, not the first.
		 c.fs().set_mode("a/.snap", 0);
	 },
	 "a/b", {-ENOENT, ""}, {-EACCES, ""}},
	{"parent outside the share",
	 [](memfs::Chain &) {}, "/srv/other/f", {-ENOENT, ""}, {-EINVAL, ""}},
	{"a stat that fails without errno is still a failure",
	 parent_serves([](memfs::MemFs &fs) {
		 fs.add_snapshot("a/b", "s1", kBtime);
		 // Returns -1 with errno 0. Negating that errno would give 0 and read as success, so -EIO
		 // is expected in its place.
		 fs.script("stat", -1, 0, memfs::When::always(), "a/b/.snap");
	 }),
	 "a/b", {-EIO, ""}, {0, "a/.snap/p1/b"}},
};

INSTANTIATE_TEST_SUITE_P(Orvane, ConvertTable, ::testing::ValuesIn(kConvertCases));

// Composed texts: the snapshot directory path, an entry's path and the
// parent road's final text may have 4096 characters, never 4097.
struct LengthCase {
	const char *what;
	// Runs one conversion in which the text under test comes out exactly len characters long, and
	// returns its result. Each entry subtracts the fixed parts of its text from len to size the
	// variable part.
	std::function<Converted(memfs::Chain &, size_t len)> convert;
	// Left empty for the parent road, where the searches run before the final text is composed, so
	// no single call can be named as never made.
	std::string_view op_not_reached; // the call a refused text never makes
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.what; }

class LengthTable : public ::testing::TestWithParam<LengthCase> {
protected:
	TraceLevel trace_;
	kolvar::log::Capture log_;
};

Converted convert_dir(memfs::Chain &c, const std::string &name)
{
	char buf[ORVANE_PATH_BUF];
	int ret = orvane_gmt_convert_dir(c.top(), name.c_str(), kSnapSecs, buf, sizeof(buf));
	return {ret, ret == 0 ? std::string(buf) : std::string()};
}

const LengthCase kLengthCases[] = {
	{"snapshot directory path from the name",
	 [](memfs::Chain &c, size_t len) {
		 // "/.snap" has 6 characters, so len 4096 needs a name of 4090 and len 4097 one of 4091.
		 std::string name = path_of_length(len - 6); // + "/.snap"
		 Converted r = convert_dir(c, name);
		 // Accepted texts reach the stat, and fail there (no such name).
		 if (r.ret != -EINVAL) {
			 EXPECT_EQ(c.fs().calls("stat").at(0).base_name(), name + "/.snap");
		 }
		 return r;
	 },
	 "stat"},
	{"snapshot directory path from the option alone",
	 [](memfs::Chain &c, size_t len) {
		 // With an empty name nothing is put before the option's value, so the value alone makes
		 // up the whole path and can be len characters long.
		 std::string snapdir(len, 's');
		 c.set_option("ceph:snapdir", snapdir);
		 Converted r = convert_dir(c, "");
		 if (r.ret != -EINVAL) {
			 EXPECT_EQ(c.fs().calls("stat").at(0).base_name(), snapdir);
		 }
		 return r;
	 },
	 "stat"},
	{"entry path",
	 [](memfs::Chain &c, size_t len) {
		 // "/.snap/s1" has 9 characters: 4096 leaves 4087 for the directory. At 4097 the snapshot
		 // directory path itself still fits, so the refusal comes from the entry's path, before
		 // its birth time is read.
		 std::string dir = path_of_length(len - 9); // + "/.snap/s1"
		 c.fs().add_snapshot(dir, "s1", kBtime);
		 Converted r = convert_dir(c, dir);
		 if (r.ret == 0) {
			 EXPECT_EQ(r.path, dir + "/.snap/s1");
		 }
		 return r;
	 },
	 "getxattr"},
	{"parent road's final text",
	 [](memfs::Chain &c, size_t len) {
		 c.fs().add_snapshot("d", "s1", kBtime);
		 // The fixed part has 11 characters, so 4096 gives a leaf of 4085. Even at 4097 the first
		 // attempt's path, "d/" plus 4086 plus "/.snap", is 4094 long and fits; only the final
		 // text is too long.
		 std::string leaf(len - 11, 'f'); // "d/.snap/s1/" + leaf
		 char buf[ORVANE_PATH_BUF];
		 int ret = orvane_gmt_convert(c.top(), ("d/" + leaf).c_str(), kSnapSecs, buf,
					      sizeof(buf));
		 if (ret == 0) {
			 EXPECT_EQ(std::string(buf), "d/.snap/s1/" + leaf);
		 }
		 return Converted {ret, ret == 0 ? std::string(buf) : std::string()};
	 },
	 ""},
};

TEST_P(LengthTable, AcceptsFullPathBufferAndRefusesOneMore)
{
	const LengthCase &c = GetParam();
	LeakCheck leaks;
	{
		memfs::Chain chain(&orvane_fns);
		Converted r = c.convert(chain, 4096);
		// Accepted does not mean converted: the first two cases end in a failing stat. Only
		// -EINVAL would say that the length was refused.
		EXPECT_NE(r.ret, -EINVAL);
		if (r.ret == 0) {
			EXPECT_EQ(r.path.size(), 4096u);
		}
	}
	{
		// A new chain, so the count below holds only calls made for the refused text and none from
		// the accepted run.
		memfs::Chain chain(&orvane_fns);
		Converted r = c.convert(chain, 4097);
		EXPECT_EQ(r.ret, -EINVAL);
		if (!c.op_not_reached.empty()) {
			EXPECT_EQ(chain.fs().count(c.op_not_reached), 0u);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Orvane, LengthTable, ::testing::ValuesIn(kLengthCases));

// Cases that look at the call log and the log records.
class ConvertTest : public OrvaneChainTest {
protected:
	// Forgets earlier records and calls first, so the checks after it see the latest conversion
	// alone. It does not reset errno; a test that depends on errno must do so itself.
	int convert(const char *name, bool dir_only = false)
	{
		log_.clear();
		fs().clear_calls();
		int ret = dir_only ? orvane_gmt_convert_dir(handle(), name, kSnapSecs, buf_, sizeof(buf_))
				   : orvane_gmt_convert(handle(), name, kSnapSecs, buf_, sizeof(buf_));
		return ret;
	}
	// Keeps the records of the two conversion functions only, so messages from their helpers do
	// not disturb the exact lists compared below.
	std::vector<Logged> logged()
	{
		return logged_by(log_, {"orvane_gmt_convert", "orvane_gmt_convert_dir"});
	}
	char buf_[ORVANE_PATH_BUF] {};
};

TEST_F(ConvertTest, FileTracesTheFailedFirstAttemptAndTheParentSearch)
{
	fs().add_file("a/b/f", "live");
	// Listed before s1, so the search passes it over and leaves the "no match" record expected
	// below.
	fs().add_snapshot("a/b", "s0", kBtimeEarlier);
	fs().add_snapshot("a/b", "s1", kBtime);

	ASSERT_EQ(convert("a/b/f"), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/s1/f");
	std::vector<Logged> want = {
		{10, "orvane_gmt_convert",
		 "orvane_gmt_convert: a/b/f/.snap access failed, attempting parent access\n"},
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: enumerating shadow copy dir at a/b/.snap\n"},
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: [connectpath /srv/a] a/b@1700000000 no match for snap "
		 "s0@1699999995\n"},
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: [connectpath /srv/a] converted a/b @ time 1700000000 to "
		 "a/b/.snap/s1\n"},
	};
	EXPECT_EQ(logged(), want);
	// The class is checked on each record, helpers included; the source location only on those of
	// the two conversion functions.
	for (const auto &r : log_.records()) {
		EXPECT_EQ(r.cls, DBGC_VFS);
		if (r.function == "orvane_gmt_convert" || r.function == "orvane_gmt_convert_dir") {
			EXPECT_NE(r.location.find("orvane_convert.c:"), std::string::npos)
				<< r.location;
		}
	}
	// The first attempt failed at the stat of the file's would-be snapshot directory.
	EXPECT_EQ(fs().calls("stat").at(0).base_name(), "a/b/f/.snap");
}

TEST_F(ConvertTest, DirectoryTracesTheMatchBeforeSayingItIsADirectory)
{
	fs().add_dir("a/b");
	fs().add_snapshot("a/b", "s1", kBtime);

	ASSERT_EQ(convert("a/b"), 0);
	// The "is a dir" record comes last because it is written only once the directory conversion
	// has succeeded.
	std::vector<Logged> want = {
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: enumerating shadow copy dir at a/b/.snap\n"},
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: [connectpath /srv/a] converted a/b @ time 1700000000 to "
		 "a/b/.snap/s1\n"},
		{10, "orvane_gmt_convert", "orvane_gmt_convert: a/b is a dir, accessing snaps via .snap\n"},
	};
	EXPECT_EQ(logged(), want);
}

TEST_F(ConvertTest, NoMatchIsANoticeAtLevelFive)
{
	fs().add_dir("a/b/.snap");

	EXPECT_EQ(convert("a/b", true), -ENOENT);
	std::vector<Logged> want = {
		{10, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: enumerating shadow copy dir at a/b/.snap\n"},
		{5, "orvane_gmt_convert_dir",
		 "orvane_gmt_convert_dir: [connectpath /srv/a] failed to find a/b @ time 1700000000\n"},
	};
	EXPECT_EQ(logged(), want);
	// "." and ".." must be dropped before any birth time is read.
	EXPECT_EQ(fs().count("getxattr"), 0u);
}

TEST_F(ConvertTest, RefusedListingLogsWithoutPrefixAndNeverOpensTheDirectory)
{
	fs().add_snapshot("a/b", "s1", kBtime);
	fs().set_mode("a/b/.snap", 0);

	EXPECT_EQ(convert("a/b", true), -EACCES);
	// This one record is all there is: the "enumerating" message is missing because the refusal
	// comes before the listing starts.
	std::vector<Logged> want = {
		{0, "orvane_gmt_convert_dir", "user does not have list permission on snapdir a/b/.snap\n"},
	};
	EXPECT_EQ(logged(), want);
	EXPECT_EQ(fs().count("openat"), 0u);
	EXPECT_EQ(fs().count("fdopendir"), 0u);
}

TEST_F(ConvertTest, FirstMatchEndsTheSearch)
{
	fs().add_snapshot("a/b", "zz", kBtime);
	fs().add_snapshot("a/b", "aa", kBtime);
	fs().add_snapshot("a/b", "mm", kBtime);

	ASSERT_EQ(convert("a/b", true), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/zz");
	// Three entries match, yet one read is enough: the search stops at zz without looking at aa or
	// mm.
	ASSERT_EQ(fs().count("getxattr"), 1u);
	EXPECT_EQ(fs().calls("getxattr")[0].base_name(), "a/b/.snap/zz");
}

// The match is the exact second: a later snapshot listed first is passed
// over, as is an earlier one.
TEST_F(ConvertTest, ALaterSnapshotListedBeforeTheMatchDoesNotMatch)
{
	fs().add_file("a/b/f", "live");
	fs().add_snapshot("a/b", "later", "1700000001.0");
	fs().add_snapshot("a/b", "s0", kBtimeEarlier);
	fs().add_snapshot("a/b", "s1", kBtime);

	ASSERT_EQ(convert("a/b/f"), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/s1/f");
	ASSERT_EQ(convert("a/b", true), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/s1");
	// Covers the second conversion only, since convert() clears the call log: later, s0 and s1 are
	// read once each.
	EXPECT_EQ(fs().count("getxattr"), 3u);
}

TEST_F(ConvertTest, ASnapshotNameBeginningWithADotIsASnapshot)
{
	fs().add_file("a/b/f", "live");
	fs().add_snapshot("a/b", ".early", kBtimeEarlier);
	fs().add_snapshot("a/b", ".s1", kBtime);

	ASSERT_EQ(convert("a/b/f"), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/.s1/f");
	ASSERT_EQ(convert("a/b", true), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/.s1");
}

// A directory stream refused with no errno must not read as "no match"
// (ENOENT) nor as success.
TEST_F(ConvertTest, DirectoryRoadOpenDirFailingWithoutErrnoGivesEio)
{
	fs().add_file("a/b/f", "live");
	fs().add_snapshot("a/b", "s1", kBtime);
	fs().fail("fdopendir", 0);

	// convert() leaves errno alone, so a stale value here could hide the case of a failure without
	// a reason.
	errno = 0;
	EXPECT_EQ(convert("a/b", true), -EIO);
	EXPECT_EQ(fs().count("getxattr"), 0u);
	// The refusal comes at fdopendir, when the descriptor is already open; it must be closed on
	// that path too.
	EXPECT_EQ(fs().open_fds(), 0u);
}

TEST_F(ConvertTest, SnapdirOptionMovesThePathsButNotTheMessages)
{
	chain_.set_option("ceph:snapdir", ".snapshots");
	fs().add_file("a/b/f", "live");
	fs().add_snapshot("a/b", "s1", kBtime, ".snapshots");

	ASSERT_EQ(convert("a/b/f"), 0);
	EXPECT_STREQ(buf_, "a/b/.snapshots/s1/f");
	EXPECT_EQ(fs().calls("stat").at(0).base_name(), "a/b/f/.snapshots");
	std::vector<Logged> got = logged();
	ASSERT_FALSE(got.empty());
	// The message keeps the literal ".snap" even though the stat just checked went to
	// a/b/f/.snapshots.
	EXPECT_EQ(got[0].text,
		  "orvane_gmt_convert: a/b/f/.snap access failed, attempting parent access\n");

	ASSERT_EQ(convert("a/b"), 0);
	EXPECT_STREQ(buf_, "a/b/.snapshots/s1");
	got = logged();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().text, "orvane_gmt_convert: a/b is a dir, accessing snaps via .snap\n");
}

TEST_F(ConvertTest, OptionIsReadAfreshOnEveryCall)
{
	fs().add_snapshot("a/b", "s1", kBtime);
	// Both directories hold a snapshot of the requested second, so the option alone decides
	// between s1 and t1.
	fs().add_snapshot("a/b", "t1", kBtime, "~snap");

	ASSERT_EQ(convert("a/b", true), 0);
	EXPECT_STREQ(buf_, "a/b/.snap/s1");
	chain_.set_option("ceph:snapdir", "~snap");
	ASSERT_EQ(convert("a/b", true), 0);
	EXPECT_STREQ(buf_, "a/b/~snap/t1");
}

// Every allocation of a conversion failing in turn: a failure or the right
// path, and nothing left behind either way.
TEST_F(ConvertTest, EachAllocationFailingInTurnLeavesNothingBehind)
{
	fs().add_file("a/b/f", "live");
	fs().add_snapshot("a/b", "s0", kBtimeEarlier);
	fs().add_snapshot("a/b", "s1", kBtime);

	bool saw_enomem = false;
	// Fails allocation 1, then 2, and so on. The sweep ends at the first n beyond the number of
	// allocations, where the fault does not fire and the conversion must succeed.
	for (unsigned long n = 1;; n++) {
		size_t live = memctx_live_count();
		memctx_fail_nth(n);
		int ret = convert("a/b/f");
		bool fired = memctx_fault_fired();
		// Disarms the fault before the checks, so that a count not yet reached cannot hit a later
		// allocation.
		memctx_fail_nth(0);
		EXPECT_EQ(memctx_live_count(), live) << "allocation " << n;
		if (!fired) {
			ASSERT_EQ(ret, 0);
			EXPECT_STREQ(buf_, "a/b/.snap/s1/f");
			break;
		}
		// A failed first attempt still leaves the parent road.
		if (ret == 0) {
			EXPECT_STREQ(buf_, "a/b/.snap/s1/f") << "allocation " << n;
		}
		// At least one run has to report -ENOMEM. A single run need not, since the parent road can
		// still succeed after the first attempt lost its allocation.
		saw_enomem |= ret == -ENOMEM;
		// Stops the otherwise unbounded loop if the fault kept firing for ever.
		ASSERT_LT(n, 1000u);
	}
	EXPECT_TRUE(saw_enomem);
}

} // namespace
} // namespace orvane_redirect_test
