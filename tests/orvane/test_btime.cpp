// A snapshot entry's birth time: "ceph.snap.btime" read through the next
// layer and reduced to whole seconds, the fraction counting only in whole
// units of 2^30.
#include <climits>
#include <cstring>

#include "module_fixture.hpp"

namespace orvane_unit {
namespace {

// Feeds attribute values to orvane_get_btime through memfs and checks the return code, the seconds
// written, the log record and the read request. One test walks a table of values with a new chain
// for each row; the others make the layer below misbehave or fail. Failures come back as negated
// errno values and must leave the caller's seconds alone, which this starting value makes visible
// because no row yields it.
constexpr time_t kUnchanged = -7;

struct BtimeCase {
	const char *what;
	// A std::string, because one row carries a zero byte inside the value.
	std::string value;    // the attribute's bytes
	bool present;         // false: the entry has no attribute
	int ret;
	time_t secs;          // kUnchanged when the call must not write it
	std::string message;  // after the prefix; empty: no record
};

std::string zeros(size_t n) { return std::string(n, '0'); }

// These prefixes must be defined above kCases, whose rows are built from them at start-up in order
// of definition.
const std::string kInvalid = "invalid ceph.snap.btime xattr value: ";
const std::string kFailed = "failed to get ceph.snap.btime xattr: ";

// The fraction is read as a whole number and adds one second per 2^30: 1073741824 turns 100 into
// 101, and 1073741823 adds nothing. 2^63 is still accepted but counts as negative, so it takes
// 2^33 seconds away. For the lengths, "1700000000." is 11 bytes, so 20 zeros make 31, the longest
// value accepted here. The zero-byte literal is split so that the digits after \0 are not read as
// part of the escape, and its length of 7 keeps the bytes behind it.
const BtimeCase kCases[] = {
	{"nanoseconds are dropped", "1700000000.123456789", true, 0, 1700000000, ""},
	{"never carried into the next second", "1700000000.999999999", true, 0, 1700000000, ""},
	{"one digit of fraction", "1700000000.5", true, 0, 1700000000, ""},
	{"fraction of 2^30 adds one", "100.1073741824", true, 0, 101, ""},
	{"fraction of 2^31 adds two", "100.2147483648", true, 0, 102, ""},
	{"fraction just below 2^30", "100.1073741823", true, 0, 100, ""},
	{"zero", "0.0", true, 0, 0, ""},
	{"fraction of 2^63 moves back", "100.9223372036854775808", true, 0, 100 - (1LL << 33), ""},
	{"sum wraps in 64 bits", "9223372036854775807.1073741824", true, 0, LLONG_MIN, ""},
	{"further dot stays in the fraction", "100.5.5", true, -EINVAL, kUnchanged, ""},
	{"no dot", "1700000000", true, -EINVAL, kUnchanged, kInvalid + "1700000000\n"},
	{"zero byte ahead of the dot", std::string("17\0" "00.5", 7), true, -EINVAL, kUnchanged,
	 kInvalid + "17\n"},
	{"empty value", "", true, -EINVAL, kUnchanged, ""},
	{"31 bytes", "1700000000." + zeros(20), true, 0, 1700000000, ""},
	{"32 bytes", "1700000000." + zeros(21), true, -EINVAL, kUnchanged, ""},
	{"33 bytes", "1700000000." + zeros(22), true, -EINVAL, kUnchanged, ""},
	{"34 bytes do not fit the buffer", "1700000000." + zeros(23), true, -ERANGE, kUnchanged,
	 kFailed + std::strerror(ERANGE) + "\n"},
	{"attribute missing", "", false, -ENODATA, kUnchanged, kFailed + std::strerror(ENODATA) + "\n"},
	{"seconds not a number", "abc.5", true, -EINVAL, kUnchanged, ""},
	{"seconds empty", ".5", true, -EINVAL, kUnchanged, ""},
	{"seconds with a sign", "-100.5", true, -EINVAL, kUnchanged, ""},
	{"seconds with a blank", " 100.5", true, -EINVAL, kUnchanged, ""},
	{"seconds overflow", "99999999999999999999.0", true, -ERANGE, kUnchanged, ""},
	{"fraction empty", "100.", true, -EINVAL, kUnchanged, ""},
	{"fraction with a sign", "100.-5", true, -EINVAL, kUnchanged, ""},
	{"fraction overflow", "100.99999999999999999999", true, -ERANGE, kUnchanged, ""},
};

class BtimeTest : public ChainTest {
protected:
	int read(time_t *secs)
	{
		return orvane_get_btime(handle(), scratch_.name(".snap/s"), secs);
	}
};

TEST_F(BtimeTest, ReadsWholeSecondsAsTheTableSays)
{
	for (const BtimeCase &c : kCases) {
		// A chain per row keeps the previous row's snapshot away and lets the call list below hold
		// exactly one read.
		memfs::Chain chain(&orvane_fns);
		// An empty attribute and a missing one are different cases: the first gives -EINVAL
		// without a record, the second -ENODATA with one.
		if (c.present)
			chain.fs().add_snapshot("", "s", c.value);
		else
			chain.fs().add_snapshot_without_btime("", "s");
		log_.clear();
		time_t secs = kUnchanged;
		EXPECT_EQ(orvane_get_btime(chain.top(), scratch_.name(".snap/s"), &secs), c.ret) << c.what;
		EXPECT_EQ(secs, c.secs) << c.what;

		std::vector<Logged> expected;
		if (!c.message.empty())
			expected.push_back({0, "orvane_get_btime", "orvane_get_btime: " + c.message});
		EXPECT_EQ(logged(log_), expected) << c.what;

		auto reads = chain.fs().calls("getxattr");
		// Fatal on mismatch, because the lines below index the first entry.
		ASSERT_EQ(reads.size(), 1u) << c.what;
		EXPECT_EQ(reads[0].base_name(), ".snap/s");
		EXPECT_EQ(reads[0].args.at("name"), "ceph.snap.btime");
		EXPECT_EQ(reads[0].args.at("size"), "33");
	}
}

// A faulty next layer can neither pass for success nor make the module
// write behind its buffer.
TEST_F(BtimeTest, FaultyNextLayerIsRefused)
{
	fs().add_snapshot("", "s", "1700000000.5");
	time_t secs = kUnchanged;

	// A failure that leaves errno at 0 would negate to 0 and look like success, so the module has
	// to report -EIO instead.
	fs().script("getxattr", -1, 0, memfs::When::once());
	errno = 0;
	EXPECT_EQ(read(&secs), -EIO);
	EXPECT_EQ(secs, kUnchanged);
	EXPECT_EQ(logged(log_), (std::vector<Logged> {{0, "orvane_get_btime",
		std::string("orvane_get_btime: failed to get ceph.snap.btime xattr: ") + std::strerror(EIO) + "\n"}}));

	log_.clear();
	// Claims 40 bytes although 33 were asked for. The length must be refused before it is used as
	// an index into the buffer, and this refusal is not logged.
	fs().script("getxattr", 40, 0, memfs::When::once());
	EXPECT_EQ(read(&secs), -EINVAL);
	EXPECT_EQ(secs, kUnchanged);
	EXPECT_TRUE(logged(log_).empty());

	// Both scripted results applied once, so this read gets the real attribute and shows that the
	// earlier failures left nothing behind.
	EXPECT_EQ(read(&secs), 0);
	EXPECT_EQ(secs, 1700000000);
}

// An errno that the layer below does set is passed on as it is, here as -EACCES, and is not
// replaced by -EIO.
TEST_F(BtimeTest, OtherReadErrorsComeBackNegated)
{
	fs().add_snapshot("", "s", "1700000000.5");
	fs().fail("getxattr", EACCES);
	time_t secs = kUnchanged;
	EXPECT_EQ(read(&secs), -EACCES);
	EXPECT_EQ(secs, kUnchanged);
}

} // namespace
} // namespace orvane_unit
