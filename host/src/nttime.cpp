// Conversions between NT time and Unix time.
#include <kolvar/nttime.h>

#include <limits>

namespace {

constexpr NTTIME kTicks = NTTIME_TICKS_PER_SEC;
constexpr NTTIME kEpochSecs = NTTIME_UNIX_EPOCH_SECS;
constexpr NTTIME kMaxNt = std::numeric_limits<NTTIME>::max();

// The NT time of whole seconds since 1601 plus ticks, saturating.
NTTIME from_secs_1601(NTTIME secs, NTTIME ticks)
{
	if (secs > (kMaxNt - ticks) / kTicks)
		return kMaxNt;
	return secs * kTicks + ticks;
}

// Seconds since 1601 of a Unix time, or false before 1601.
bool secs_1601(time_t t, NTTIME *out)
{
	if (t < 0 && static_cast<NTTIME>(-(t + 1)) + 1 > kEpochSecs)
		return false;
	*out = t < 0 ? kEpochSecs - (static_cast<NTTIME>(-(t + 1)) + 1)
		     : kEpochSecs + static_cast<NTTIME>(t);
	return true;
}

} // namespace

extern "C" {

time_t nt_time_to_unix(NTTIME nt)
{
	NTTIME secs = nt / kTicks;
	if (secs <= kEpochSecs)
		return 0;
	NTTIME since_1970 = secs - kEpochSecs;
	constexpr auto kMaxTime = std::numeric_limits<time_t>::max();
	if (since_1970 > static_cast<NTTIME>(kMaxTime))
		return kMaxTime;
	return static_cast<time_t>(since_1970);
}

NTTIME unix_to_nt_time(time_t t)
{
	if (t == 0)
		return 0;
	NTTIME secs;
	if (!secs_1601(t, &secs))
		return 0;
	return from_secs_1601(secs, 0);
}

NTTIME unix_timespec_to_nt_time(struct timespec ts)
{
	if (ts.tv_sec == 0 && ts.tv_nsec == 0)
		return 0;
	NTTIME secs;
	if (!secs_1601(ts.tv_sec, &secs))
		return 0;
	NTTIME ticks = ts.tv_nsec > 0 ? static_cast<NTTIME>(ts.tv_nsec) / 100 : 0;
	return from_secs_1601(secs, ticks);
}

} // extern "C"
