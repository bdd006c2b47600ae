// Previous-versions enumeration: one GMT label per snapshot entry of the
// snapshot directory that covers an open file or directory, or only their
// count; every failure releases everything and leaves no label array.
#include <cstring>

#include <kolvar/config.hpp>

#include "module_fixture.hpp"

namespace orvane_unit {
namespace {

// No listing in these tests has 77 entries, so finding this value afterwards means the call failed
// before it wrote a count.
constexpr uint32_t kCallerCount = 77; // num_volumes as the caller left it

class EnumTest : public ChainTest {
protected:
	// Zeroed, so labels starts as null. The record is itself a counted allocation, so tests create
	// it before they take memctx_live_count() as their baseline.
	shadow_copy_data *new_sc()
	{
		auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(scratch_.ctx(), sizeof(shadow_copy_data)));
		sc->num_volumes = kCallerCount;
		return sc;
	}

	// Calls the module with errno cleared and saves errno at once in err_, before an assertion or
	// a log lookup can change it.
	int run(files_struct *fsp, shadow_copy_data *sc, bool labels)
	{
		errno = 0;
		int ret = orvane_get_shadow_copy_data(handle(), fsp, sc, labels);
		err_ = errno;
		return ret;
	}

	// Needs a record from a successful call with labels, or one with num_volumes 0: it trusts the
	// count and reads that many elements. strnlen keeps each read within one element even if the
	// terminator were missing.
	static std::vector<std::string> labels_of(const shadow_copy_data *sc)
	{
		std::vector<std::string> out;
		for (uint32_t i = 0; i < sc->num_volumes; i++)
			out.emplace_back(sc->labels[i], strnlen(sc->labels[i], sizeof(SHADOW_COPY_LABEL)));
		return out;
	}

	// Elements of the array, by capacity, beyond num_volumes are all zero.
	static void expect_spare_zero(const shadow_copy_data *sc, size_t capacity)
	{
		// Checks the exact capacity as well as the zeroes. With 2 labels and capacity 10, elements
		// 2 to 9 are examined. A failed ASSERT here leaves only this helper, and the calling test
		// goes on.
		ASSERT_EQ(memctx_size(sc->labels), capacity * sizeof(SHADOW_COPY_LABEL));
		for (size_t i = sc->num_volumes; i < capacity; i++)
			for (size_t b = 0; b < sizeof(SHADOW_COPY_LABEL); b++)
				ASSERT_EQ(sc->labels[i][b], 0) << "element " << i;
	}

	// Texts of the records containing part, in the order logged, for tests that care about one
	// kind of message only.
	std::vector<std::string> texts_with(std::string_view part)
	{
		std::vector<std::string> out;
		for (const Logged &l : logged(log_))
			if (l.text.find(part) != std::string::npos)
				out.push_back(l.text);
		return out;
	}

	int err_ = 0;
};

TEST_F(EnumTest, LabelsInListingOrderWithEveryRecord)
{
	fs().add_snapshot("a/b", "s1", "1700000000.5");
	fs().add_snapshot("a/b", "s2", "1600000000.0");
	shadow_copy_data *sc = new_sc();
	files_struct *fsp = scratch_.fsp(chain_, "a/b", true);
	// Taken after the record and the file object exist, so the difference later counts only what
	// the call itself leaves behind.
	size_t live = memctx_live_count();

	ASSERT_EQ(run(fsp, sc, true), 0);
	EXPECT_EQ(sc->num_volumes, 2u);
	EXPECT_EQ(labels_of(sc),
		  (std::vector<std::string> {"@GMT-2023.11.14-22.13.20", "@GMT-2020.09.13-12.26.40"}));
	expect_spare_zero(sc, 10);
	EXPECT_EQ(memctx_live_count(), live + 1) << "only the label array outlives the call";

	const std::string e = "orvane_enum_snapdir", f = "orvane_fill_label";
	// The whole log is compared, in order. Slots are reserved when the first entry arrives, before
	// its label is filled, and the closing record has a space before its newline that belongs to
	// the text.
	EXPECT_EQ(logged(log_), (std::vector<Logged> {
		{10, "orvane_get_shadow_copy_data", "orvane_get_shadow_copy_data: getting shadow copy data for a/b\n"},
		{10, e, e + ": enumerating shadow copy dir at a/b/.snap\n"},
		{10, e, e + ": 0->10 slots for enum_snaps response\n"},
		{10, e, e + ": filling shadow copy label for a/b/.snap/s1\n"},
		{10, f, f + ": mapped snapshot at a/b/.snap/s1 to enum snaps label @GMT-2023.11.14-22.13.20\n"},
		{10, e, e + ": filling shadow copy label for a/b/.snap/s2\n"},
		{10, f, f + ": mapped snapshot at a/b/.snap/s2 to enum snaps label @GMT-2020.09.13-12.26.40\n"},
		{10, e, e + ": a/b/.snap shadow copy enumeration found 2 labels \n"},
	}));
	auto reads = fs().calls("getxattr");
	ASSERT_EQ(reads.size(), 2u);
	EXPECT_EQ(reads[0].base_name(), "a/b/.snap/s1");
	// The birth time is read from the live path, with no timewarp stamp on the name.
	EXPECT_EQ(reads[0].twrp(), 0u);
	EXPECT_EQ(reads[1].base_name(), "a/b/.snap/s2");
}

// The last two paths differ for absolute names: memfs stores by the path inside the share, "d",
// while the module lists "/srv/a/d/.snap". For a file the parent's directory is expected, for a
// directory its own.
struct WhereCase {
	const char *object;
	bool is_directory;
	const char *tree_dir; // where memfs holds the snapshot directory
	const char *snapdir;  // the path the module lists
};

const WhereCase kWhere[] = {
	{"a/b", true, "a/b", "a/b/.snap"},
	{"a/b/f", false, "a/b", "a/b/.snap"},
	{"f", false, "", ".snap"},
	{"", true, "", ".snap"},
	{"/srv/a/d/f", false, "d", "/srv/a/d/.snap"},
	{"/srv/a/d", true, "d", "/srv/a/d/.snap"},
};

TEST_F(EnumTest, ListsTheSnapshotDirectoryThatCoversTheObject)
{
	for (const WhereCase &c : kWhere) {
		memfs::Chain chain(&orvane_fns);
		chain.fs().add_snapshot(c.tree_dir, "s1", "1700000000.0");
		shadow_copy_data *sc = new_sc();
		// The object carries a stamp other than the snapshot's second; the listing must not depend
		// on it.
		files_struct *fsp = scratch_.fsp(chain, c.object, c.is_directory, stamp(kSnapSecs - 99));
		EXPECT_EQ(orvane_get_shadow_copy_data(chain.top(), fsp, sc, true), 0) << c.object;
		EXPECT_EQ(labels_of(sc), std::vector<std::string> {"@GMT-2023.11.14-22.13.20"}) << c.object;
		auto reads = chain.fs().calls("getxattr");
		ASSERT_EQ(reads.size(), 1u) << c.object;
		EXPECT_EQ(reads[0].base_name(), std::string(c.snapdir) + "/s1") << c.object;
		auto acl = chain.fs().calls("get_nt_acl_at");
		ASSERT_FALSE(acl.empty()) << c.object;
		// The last access check has to be on the snapshot directory itself, with the path in the
		// same form as the one listed.
		EXPECT_EQ(acl.back().base_name(), c.snapdir) << c.object;
	}
}

TEST_F(EnumTest, SnapshotDirectoryRecordCarriesTheObjectsFlags)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	ASSERT_EQ(run(scratch_.fsp(chain_, "a", true, 0, SMB_FILENAME_POSIX_PATH), new_sc(), true), 0);
	auto acl = fs().calls("get_nt_acl_at");
	ASSERT_EQ(acl.size(), 1u);
	EXPECT_EQ(acl[0].base_name(), "a/.snap");
	EXPECT_EQ(acl[0].paths[0].flags, SMB_FILENAME_POSIX_PATH);
	EXPECT_EQ(acl[0].twrp(), 0u);
	// The object's flags go to the snapshot directory's name only; the names of its entries are
	// built with none.
	EXPECT_EQ(fs().calls("getxattr").at(0).paths[0].flags, 0u);
}

TEST_F(EnumTest, CountOnlyReadsNoBirthTime)
{
	// s1 has no birth time and would fail a run with labels, so success here shows that counting
	// does not look at it.
	fs().add_snapshot_without_btime("a/b", "s1");
	fs().add_snapshot("a/b", "s2", "1600000000.0");
	shadow_copy_data *sc = new_sc();
	files_struct *fsp = scratch_.fsp(chain_, "a/b/f", false);
	size_t live = memctx_live_count();
	ASSERT_EQ(run(fsp, sc, false), 0);
	EXPECT_EQ(sc->num_volumes, 2u);
	EXPECT_EQ(sc->labels, nullptr);
	EXPECT_EQ(fs().count("getxattr"), 0u);
	EXPECT_EQ(memctx_live_count(), live);
	// No growth message, as no label array is ever allocated when only the count is wanted.
	EXPECT_TRUE(texts_with("slots").empty());
}

TEST_F(EnumTest, EmptySnapshotDirectoryGivesNoLabels)
{
	fs().add_dir("a/.snap");
	shadow_copy_data *sc = new_sc();
	ASSERT_EQ(run(scratch_.fsp(chain_, "a", true), sc, true), 0);
	EXPECT_EQ(sc->num_volumes, 0u);
	// The array is created with the first entry, so an empty directory succeeds with a null
	// pointer. Callers must go by num_volumes.
	EXPECT_EQ(sc->labels, nullptr);
	EXPECT_EQ(texts_with("found"),
		  std::vector<std::string> {"orvane_enum_snapdir: a/.snap shadow copy enumeration found 0 labels \n"});
}

// Ten entries fill the first ten slots without another growth; the eleventh triggers 10->20 and
// the twenty-first 20->30. The entry counts sit on both sides of these steps.
TEST_F(EnumTest, LabelArrayGrowsInStepsOfTen)
{
	struct Case {
		int entries;
		size_t capacity;
		std::vector<std::string> growth;
	} cases[] = {
		{10, 10, {"orvane_enum_snapdir: 0->10 slots for enum_snaps response\n"}},
		{11, 20, {"orvane_enum_snapdir: 0->10 slots for enum_snaps response\n",
			  "orvane_enum_snapdir: 10->20 slots for enum_snaps response\n"}},
		{21, 30, {"orvane_enum_snapdir: 0->10 slots for enum_snaps response\n",
			  "orvane_enum_snapdir: 10->20 slots for enum_snaps response\n",
			  "orvane_enum_snapdir: 20->30 slots for enum_snaps response\n"}},
	};
	for (const Case &c : cases) {
		memfs::Chain chain(&orvane_fns);
		std::vector<std::string> expected;
		for (int i = 0; i < c.entries; i++) {
			// Listing order, not name or time order, decides the element.
			chain.fs().add_snapshot("d", "snap" + std::to_string(c.entries - i),
						std::to_string(1700000000 + 86400 * i) + ".0");
			// The expected label is worked out here from the same second with gmtime_r and
			// strftime, independently of the module.
			time_t t = 1700000000 + 86400 * i;
			struct tm tm;
			gmtime_r(&t, &tm);
			char label[32];
			strftime(label, sizeof(label), "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
			expected.emplace_back(label);
		}
		log_.clear();
		shadow_copy_data *sc = new_sc();
		ASSERT_EQ(orvane_get_shadow_copy_data(chain.top(), scratch_.fsp(chain, "d", true), sc, true), 0);
		EXPECT_EQ(sc->num_volumes, static_cast<uint32_t>(c.entries));
		EXPECT_EQ(labels_of(sc), expected);
		// After a growth the added elements must be zero too: with 11 entries, elements 11 to 19.
		expect_spare_zero(sc, c.capacity);
		EXPECT_EQ(texts_with("slots"), c.growth) << c.entries << " entries";
	}
}

TEST_F(EnumTest, EntryWithoutBirthTimeFailsTheWholeEnumeration)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	fs().add_snapshot_without_btime("a", "s2");
	fs().add_snapshot("a", "s3", "1700000001.0");
	shadow_copy_data *sc = new_sc();
	files_struct *fsp = scratch_.fsp(chain_, "a", true);
	size_t live = memctx_live_count();
	EXPECT_EQ(run(fsp, sc, true), -1);
	EXPECT_EQ(err_, ENODATA);
	// The count goes up before the label is filled: s1 succeeded and s2 failed, which gives 2. It
	// is not a number of usable labels, since the array is gone.
	EXPECT_EQ(sc->num_volumes, 2u) << "counts the failing entry";
	EXPECT_EQ(sc->labels, nullptr);
	EXPECT_EQ(memctx_live_count(), live);
	EXPECT_EQ(fs().count("getxattr"), 2u) << "stops at the first failing entry";
	EXPECT_EQ(texts_with("failed to get"),
		  std::vector<std::string> {std::string("orvane_get_btime: failed to get ceph.snap.btime xattr: ") +
					    std::strerror(ENODATA) + "\n"});
	EXPECT_EQ(fs().open_fds(), 0u) << "the directory is closed";
}

// 253402300799 is the last second of the year 9999. One second more gives a five-digit year, which
// converts to calendar time but does not fit the label. The largest 64-bit value fails earlier, in
// the calendar conversion.
TEST_F(EnumTest, LabelsNeedAFourDigitYear)
{
	struct Case {
		const char *btime;
		int ret;
		int err;
		const char *label;
		bool label_failure_record;
	} cases[] = {
		{"253402300799.0", 0, 0, "@GMT-9999.12.31-23.59.59", false},
		{"253402300800.0", -1, EINVAL, nullptr, true},
		{"9223372036854775807.0", -1, EINVAL, nullptr, false}, // beyond the calendar
	};
	for (const Case &c : cases) {
		memfs::Chain chain(&orvane_fns);
		chain.fs().add_snapshot("", "s", c.btime);
		log_.clear();
		shadow_copy_data *sc = new_sc();
		files_struct *fsp = scratch_.fsp(chain, "", true);
		size_t live = memctx_live_count();
		errno = 0;
		EXPECT_EQ(orvane_get_shadow_copy_data(chain.top(), fsp, sc, true), c.ret)
			<< c.btime;
		if (c.ret == 0) {
			EXPECT_EQ(labels_of(sc), std::vector<std::string> {c.label});
			continue;
		}
		EXPECT_EQ(errno, c.err) << c.btime;
		EXPECT_EQ(sc->labels, nullptr);
		// The only entry was counted before its label failed.
		EXPECT_EQ(sc->num_volumes, 1u);
		EXPECT_EQ(memctx_live_count(), live);
		std::vector<Logged> failure;
		// The calendar failure leaves no level 0 record, so the expected list stays empty for the
		// third case.
		if (c.label_failure_record)
			failure.push_back({0, "orvane_fill_label", "orvane_fill_label: failed to convert tm to @GMT token\n"});
		std::vector<Logged> level0;
		for (const Logged &l : logged(log_))
			if (l.level == 0)
				level0.push_back(l);
		EXPECT_EQ(level0, failure) << c.btime;
	}
}

TEST_F(EnumTest, RefusedAccessNeverOpensTheDirectory)
{
	// The refusal must be the same with and without labels, as the access check comes before the
	// listing in both modes.
	for (bool labels : {true, false}) {
		memfs::Chain chain(&orvane_fns);
		chain.fs().add_snapshot("a/b", "s1", "1700000000.0");
		chain.fs().set_mode("a/b/.snap", 0);
		log_.clear();
		shadow_copy_data *sc = new_sc();
		// Stands for an array left from an earlier call. It is allocated before the baseline, so
		// releasing it shows up as one allocation fewer.
		sc->labels = static_cast<SHADOW_COPY_LABEL *>(memctx_zalloc(sc, 10 * sizeof(SHADOW_COPY_LABEL)));
		files_struct *fsp = scratch_.fsp(chain, "a/b/f", false);
		size_t live = memctx_live_count();
		errno = 0;
		EXPECT_EQ(orvane_get_shadow_copy_data(chain.top(), fsp, sc, labels), -1);
		EXPECT_EQ(errno, EACCES);
		// The two fields are treated differently on this path: labels is released and set to null,
		// while the count keeps the caller's value.
		EXPECT_EQ(sc->num_volumes, kCallerCount);
		EXPECT_EQ(sc->labels, nullptr);
		EXPECT_EQ(memctx_live_count(), live - 1) << "the caller's array is released";
		EXPECT_EQ(chain.fs().count("openat"), 0u);
		EXPECT_EQ(chain.fs().count("fdopendir"), 0u);
		std::vector<Logged> level0;
		for (const Logged &l : logged(log_))
			if (l.level == 0)
				level0.push_back(l);
		EXPECT_EQ(level0, (std::vector<Logged> {{0, "orvane_enum_snapdir",
			"user does not have list permission on snapdir a/b/.snap\n"}}));
	}
}

TEST_F(EnumTest, DirectoryThatCannotBeOpened)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	fs().fail("fdopendir", EMFILE);
	shadow_copy_data *sc = new_sc();
	files_struct *fsp = scratch_.fsp(chain_, "a", true);
	size_t live = memctx_live_count();
	EXPECT_EQ(run(fsp, sc, true), -1);
	EXPECT_EQ(err_, EMFILE);
	// Nothing was listed, so the count was never written.
	EXPECT_EQ(sc->num_volumes, kCallerCount);
	EXPECT_EQ(sc->labels, nullptr);
	EXPECT_EQ(memctx_live_count(), live);
	// Opening the descriptor succeeded and only making a stream of it failed, so the descriptor
	// still has to be closed.
	EXPECT_EQ(fs().open_fds(), 0u);
}

// A directory stream the layer could not give, with no reason said, must
// not pass for an empty snapshot directory.
TEST_F(EnumTest, DirectoryThatCannotBeOpenedWithoutErrnoGivesEio)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	fs().fail("fdopendir", 0);
	shadow_copy_data *sc = new_sc();
	files_struct *fsp = scratch_.fsp(chain_, "a", true);
	size_t live = memctx_live_count();
	EXPECT_EQ(run(fsp, sc, true), -1);
	// run() cleared errno and the fault sets none, so EIO must have been supplied by the module.
	EXPECT_EQ(err_, EIO);
	EXPECT_EQ(sc->labels, nullptr);
	EXPECT_EQ(memctx_live_count(), live);
	EXPECT_EQ(fs().open_fds(), 0u);
}

// Only "." and ".." are not snapshots; a name beginning with a dot is one.
TEST_F(EnumTest, NamesBeginningWithADotAreSnapshots)
{
	fs().add_snapshot("a", ".hidden", "1700000000.0");
	// Starts with both dots, so a test on the first two characters alone would wrongly drop it;
	// the whole name has to be compared.
	fs().add_snapshot("a", "..twice", "1600000000.0");
	fs().add_snapshot("a", "s1", "1500000000.0");
	// Counting and labelling must agree on what a snapshot is, or the number given first would not
	// fit the labels given later.
	for (bool labels : {true, false}) {
		SCOPED_TRACE(labels ? "labels" : "count");
		shadow_copy_data *sc = new_sc();
		ASSERT_EQ(run(scratch_.fsp(chain_, "a/f", false), sc, labels), 0);
		EXPECT_EQ(sc->num_volumes, 3u);
		if (labels) {
			EXPECT_EQ(labels_of(sc), (std::vector<std::string> {"@GMT-2023.11.14-22.13.20",
									    "@GMT-2020.09.13-12.26.40",
									    "@GMT-2017.07.14-02.40.00"}));
		}
	}
}

TEST_F(EnumTest, NoResultRecord)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	EXPECT_EQ(run(scratch_.fsp(chain_, "a", true), nullptr, true), -1);
	EXPECT_EQ(err_, EINVAL);
	EXPECT_EQ(logged(log_), (std::vector<Logged> {{10, "orvane_get_shadow_copy_data",
		"orvane_get_shadow_copy_data: getting shadow copy data for a\n"}}));
	// The getting-data record is written before the null check, but no file system call is made.
	EXPECT_TRUE(fs().calls().empty());
}

TEST_F(EnumTest, ObjectWhoseParentIsRefused)
{
	// "/" has no parent to use. "/srv/ab" only begins with the same text as the share's path
	// /srv/a and is not inside it, and "/srv" lies above it.
	for (const char *object : {"/", "/srv/ab/f", "/srv/f"}) {
		shadow_copy_data *sc = new_sc();
		EXPECT_EQ(run(scratch_.fsp(chain_, object, false), sc, true), -1) << object;
		EXPECT_EQ(err_, EINVAL) << object;
		EXPECT_EQ(sc->num_volumes, kCallerCount);
		EXPECT_EQ(sc->labels, nullptr);
	}
	EXPECT_TRUE(fs().calls().empty());
}

// Snapshot directory paths and entry paths up to 4096 characters.
TEST_F(EnumTest, PathLengthLimits)
{
	// Works through "/.snap", 6 characters, and "/.snap/" before an entry, 7. So 4090 + 6 = 4096
	// fits and 4091 + 6 does not; 4079 + 7 + 10 = 4096 fits and 4080 + 7 + 10 does not. An
	// entry_len of 0 means an empty snapshot directory.
	struct Case {
		const char *what;
		size_t dir_len;
		bool is_directory;
		size_t entry_len;
		int err;
		uint32_t num;
	} cases[] = {
		{"snapshot directory path of 4096", 4090, true, 0, 0, 0},
		{"snapshot directory path of 4097", 4091, true, 0, EINVAL, kCallerCount},
		{"parent of 4096, its snapshot directory longer", 4096, false, 0, EINVAL, kCallerCount},
		{"parent of 4097", 4097, false, 0, EINVAL, kCallerCount},
		{"entry path of 4096", 4079, true, 10, 0, 1},
		{"entry path of 4097", 4080, true, 10, EINVAL, 1},
	};
	for (const Case &c : cases) {
		memfs::Chain chain(&orvane_fns);
		std::string dir = long_path(c.dir_len);
		if (c.entry_len)
			chain.fs().add_snapshot(dir, std::string(c.entry_len, 'e'), "1700000000.0");
		else
			chain.fs().add_dir(dir + "/.snap");
		// For a file the "/f" is cut off again, so the parent has exactly dir_len characters.
		std::string object = c.is_directory ? dir : dir + "/f";
		shadow_copy_data *sc = new_sc();
		files_struct *fsp = scratch_.fsp(chain, object, c.is_directory);
		size_t live = memctx_live_count();
		errno = 0;
		int ret = orvane_get_shadow_copy_data(chain.top(), fsp, sc, true);
		EXPECT_EQ(ret, c.err ? -1 : 0) << c.what;
		EXPECT_EQ(sc->num_volumes, c.num) << c.what;
		if (c.err) {
			EXPECT_EQ(errno, c.err) << c.what;
			EXPECT_EQ(sc->labels, nullptr) << c.what;
		}
		// The one run left out is the success with an entry, which rightly leaves its label array
		// allocated.
		if (c.err || c.num == 0) {
			EXPECT_EQ(memctx_live_count(), live) << c.what;
		}
		// An untouched count marks the cases refused for the snapshot directory's path, which must
		// happen before any file system call. A refused entry path comes later, during the
		// listing, and leaves 1.
		if (c.num == kCallerCount) {
			EXPECT_TRUE(chain.fs().calls().empty()) << c.what;
		}
	}
}

TEST_F(EnumTest, ChangedSnapdirOptionTakesEffectOnTheNextCall)
{
	fs().add_snapshot("a", "old", "1600000000.0");
	fs().add_snapshot("a", "new", "1700000000.0", ".snapshots");
	files_struct *fsp = scratch_.fsp(chain_, "a", true);
	shadow_copy_data *sc = new_sc();
	ASSERT_EQ(run(fsp, sc, true), 0);
	EXPECT_EQ(labels_of(sc), std::vector<std::string> {"@GMT-2020.09.13-12.26.40"});
	chain_.set_option("ceph:snapdir", ".snapshots");
	// The same record is used again with its old labels still attached; the new result has to
	// replace them, not add to them.
	ASSERT_EQ(run(fsp, sc, true), 0);
	EXPECT_EQ(labels_of(sc), std::vector<std::string> {"@GMT-2023.11.14-22.13.20"});
	EXPECT_EQ(fs().calls("getxattr").back().base_name(), "a/.snapshots/new");
}

// Every allocation in turn fails: each run fails cleanly or completes
// whole, and the sweep ends with a run in which nothing failed.
TEST_F(EnumTest, EveryAllocationFailureIsCleanedUp)
{
	// Twelve entries make the array grow twice, to 10 and then 20, so the sweep also fails the
	// second growth with labels already filled.
	for (int i = 0; i < 12; i++)
		fs().add_snapshot("a", "s" + std::to_string(i), std::to_string(1700000000 + i) + ".0");
	files_struct *fsp = scratch_.fsp(chain_, "a/f", false);
	bool completed = false;
	for (unsigned long n = 1; n < 500 && !completed; n++) {
		shadow_copy_data *sc = new_sc();
		size_t live = memctx_live_count();
		// Armed only after the record is made and the baseline taken, so the n-th allocation
		// counted is one of the call's own.
		memctx_fail_nth(n);
		int ret = run(fsp, sc, true);
		bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		// A fault that did not fire means n is past the last allocation, so this run was
		// undisturbed and the sweep is complete.
		completed = !fired;
		if (ret == 0) {
			// The host may absorb a failure (an entry name it cannot copy
			// is still handed out); the result must then be whole.
			EXPECT_EQ(sc->num_volumes, 12u) << "n " << n;
			// Entry 11 lies 11 seconds after 22.13.20, in the second step of the array.
			EXPECT_STREQ(sc->labels[11], "@GMT-2023.11.14-22.13.31") << "n " << n;
			EXPECT_EQ(memctx_live_count(), live + 1) << "n " << n;
			continue;
		}
		// A failure is acceptable only if the fault caused it, and it must then be reported as
		// ENOMEM.
		EXPECT_TRUE(fired) << "n " << n;
		EXPECT_EQ(err_, ENOMEM) << "n " << n;
		EXPECT_EQ(sc->labels, nullptr) << "n " << n;
		EXPECT_EQ(memctx_live_count(), live) << "n " << n;
		EXPECT_EQ(fs().open_fds(), 0u) << "n " << n;
	}
	EXPECT_TRUE(completed);
}

TEST_F(EnumTest, NothingLoggedBelowTheClassLevel)
{
	fs().add_snapshot("a", "s1", "1700000000.0");
	fs().add_snapshot("b", "s1", "1700000000.0");
	fs().set_mode("b/.snap", 0);
	{
		// A successful enumeration logs at level 10 only, so a level of 9 hides all of it.
		TraceLevel quiet(9);
		ASSERT_EQ(run(scratch_.fsp(chain_, "a", true), new_sc(), true), 0);
	}
	{
		// The refused listing logs at level 0, which only a level below zero can silence.
		TraceLevel off(-1);
		ASSERT_EQ(run(scratch_.fsp(chain_, "b", true), new_sc(), true), -1);
	}
	EXPECT_TRUE(logged(log_).empty());
}

// The whole road through a connection: the host loads orvane (from its
// shared object unless already registered) over memfs and calls the table.
TEST(OrvaneEnumEndToEnd, PreviousVersionsThroughAConnection)
{
	// Declaration order matters: the share in the inner block goes first, then scratch and the
	// file system, and this check last.
	LeakCheck leaks;
	memfs::MemFs fs;
	fs.add_file("docs/report.txt", "v3");
	fs.add_snapshot("docs", "hourly-1", "1600000000.25");
	fs.add_snapshot("docs", "hourly-2", "1700000000.75");
	Scratch scratch;
	{
		memfs::Share share(fs);
		// Built by hand because the connection comes from the share and not from a test chain.
		// Fields not set below stay zero.
		auto *fsp = static_cast<files_struct *>(memctx_zalloc(scratch.ctx(), sizeof(files_struct)));
		fsp->conn = share.conn();
		fsp->fsp_name = scratch.name("docs/report.txt");
		fsp->fd = -1;
		auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(scratch.ctx(), sizeof(shadow_copy_data)));

		// Enters through the host's call at the top of the share's stack, not through the module's
		// function directly as the tests above do.
		ASSERT_EQ(smb_vfs_call_get_shadow_copy_data(share.top(), fsp, sc, true), 0);
		ASSERT_EQ(sc->num_volumes, 2u);
		EXPECT_STREQ(sc->labels[0], "@GMT-2020.09.13-12.26.40");
		EXPECT_STREQ(sc->labels[1], "@GMT-2023.11.14-22.13.20");

		// Reuses the record that still holds two labels; asking for the count must leave the array
		// pointer null.
		ASSERT_EQ(smb_vfs_call_get_shadow_copy_data(share.top(), fsp, sc, false), 0);
		EXPECT_EQ(sc->num_volumes, 2u);
		EXPECT_EQ(sc->labels, nullptr);
		// The count-only call reads no birth time, so the last read is still that of the first
		// call's final entry.
		EXPECT_EQ(fs.calls("getxattr").back().base_name(), "docs/.snap/hourly-2");
	}
}

} // namespace
} // namespace orvane_unit
