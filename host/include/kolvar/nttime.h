/*
 * NT time: 100-nanosecond intervals since 1601-01-01 UTC, as SMB carries it
 * (for example in the timewarp stamp of a path record).
 */
#ifndef KOLVAR_NTTIME_H
#define KOLVAR_NTTIME_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t NTTIME;

/* Seconds between 1601-01-01 and 1970-01-01. */
#define NTTIME_UNIX_EPOCH_SECS 11644473600LL
#define NTTIME_TICKS_PER_SEC 10000000LL

/*
 * Whole seconds since 1970-01-01 UTC; the sub-second part is dropped.
 * 0 (no time) and every value before the Unix epoch give 0, values beyond
 * what time_t holds give the largest time_t.
 */
time_t nt_time_to_unix(NTTIME nt);

/* The NT time of a Unix time; 0 gives 0 (no time). */
NTTIME unix_to_nt_time(time_t t);

/* Same, keeping nanoseconds (rounded down to 100 ns). */
NTTIME unix_timespec_to_nt_time(struct timespec ts);

#ifdef __cplusplus
}
#endif

#endif
