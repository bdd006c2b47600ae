// NT time conversions.
#include <kolvar/nttime.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks conversions between Unix times and NT times, which count units of 100 nanoseconds from
// 1601. This constant is 1970 in those units, cast before the multiplication so that it is done in
// NTTIME. Zero means no time on both sides, so 1970 itself cannot be told from an unset value.
constexpr NTTIME kEpoch = static_cast<NTTIME>(NTTIME_UNIX_EPOCH_SECS) * NTTIME_TICKS_PER_SEC;

TEST(NtTime, RoundTripsWholeSeconds)
{
	for (time_t t : {time_t{1}, time_t{1700000000}, time_t{4102444800}}) {
		NTTIME nt = unix_to_nt_time(t);
		EXPECT_EQ(nt, kEpoch + static_cast<NTTIME>(t) * NTTIME_TICKS_PER_SEC);
		EXPECT_EQ(nt_time_to_unix(nt), t);
		// The sub-second part is dropped, never rounded up.
		EXPECT_EQ(nt_time_to_unix(nt + NTTIME_TICKS_PER_SEC - 1), t);
	}
}

TEST(NtTime, NoTimeAndTimesBefore1970GiveZero)
{
	EXPECT_EQ(nt_time_to_unix(0), 0);
	EXPECT_EQ(nt_time_to_unix(kEpoch), 0);
	EXPECT_EQ(nt_time_to_unix(kEpoch - 1), 0);
	EXPECT_EQ(nt_time_to_unix(1), 0);
	EXPECT_EQ(unix_to_nt_time(0), 0u);
	timespec zero{};
	EXPECT_EQ(unix_timespec_to_nt_time(zero), 0u);
}

TEST(NtTime, ExtremesSaturate)
{
	NTTIME max = std::numeric_limits<NTTIME>::max();
	EXPECT_EQ(nt_time_to_unix(max),
		  static_cast<time_t>(max / NTTIME_TICKS_PER_SEC - NTTIME_UNIX_EPOCH_SECS));
	// So many seconds do not fit once turned into ticks, so the result stops at the largest value
	// and does not wrap.
	EXPECT_EQ(unix_to_nt_time(std::numeric_limits<time_t>::max()), max);
	EXPECT_EQ(unix_to_nt_time(-NTTIME_UNIX_EPOCH_SECS), 0u); // 1601 itself
	EXPECT_EQ(unix_to_nt_time(-NTTIME_UNIX_EPOCH_SECS - 1), 0u);
	// One second before 1970 is a valid NT time, although converting it back gives 0.
	EXPECT_EQ(unix_to_nt_time(-1), kEpoch - NTTIME_TICKS_PER_SEC);
}

TEST(NtTime, TimespecKeepsHundredsOfNanoseconds)
{
	timespec ts{1700000000, 123456789};
	NTTIME nt = unix_timespec_to_nt_time(ts);
	// 123456789 nanoseconds are 1234567 whole units; the last 89 nanoseconds are dropped.
	EXPECT_EQ(nt, unix_to_nt_time(1700000000) + 1234567);
	EXPECT_EQ(nt_time_to_unix(nt), 1700000000);
}

} // namespace
