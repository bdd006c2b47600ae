/*
 * Debug logging by class and level. A record is a header (level, class,
 * source location, function) followed by text; the macros below evaluate
 * nothing of a record, its arguments included, when the class's level is
 * below the record's.
 *
 * Levels: 0 failures and refusals, 5 notices, 10 tracing.
 */
#ifndef KOLVAR_DEBUG_H
#define KOLVAR_DEBUG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBGC_ALL 0
#define DBGC_VFS 12
#define DBGC_MAX 16

/* The level of a class; a class never set follows DBGC_ALL. */
int debuglevel_get_class(int cls);
void debuglevel_set_class(int cls, int level);

/*
 * Start a record: level, class, "file:line" and the function's name.
 * Returns false when the record must not be continued.
 */
bool dbghdrclass(int level, int cls, const char *location, const char *func);

/* Continue the current record. A text ending in '\n' completes it. */
bool dbgtext(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Where completed records go: stderr (the default) or a file. */
void debug_set_stderr(void);
int debug_set_logfile(const char *path); /* 0 or a negated errno */

/* Ends the process after logging why; does not return. */
void smb_panic(const char *why) __attribute__((noreturn));

#ifndef DBGC_CLASS
#define DBGC_CLASS DBGC_ALL
#endif

#define DBG_STRINGIFY_(x) #x
#define DBG_STRINGIFY(x) DBG_STRINGIFY_(x)
#define DBG_LOCATION __FILE__ ":" DBG_STRINGIFY(__LINE__)

/* A record whose text follows the prefix "<function>: ". */
#define DBG_PREFIX(level, ...)                                              \
	do {                                                                \
		if (debuglevel_get_class(DBGC_CLASS) >= (level) &&          \
		    dbghdrclass((level), DBGC_CLASS, DBG_LOCATION, __func__) && \
		    dbgtext("%s: ", __func__))                              \
			(void)dbgtext(__VA_ARGS__);                         \
	} while (0)

/* A record without the prefix. */
#define DBG_PLAIN(level, ...)                                               \
	do {                                                                \
		if (debuglevel_get_class(DBGC_CLASS) >= (level) &&          \
		    dbghdrclass((level), DBGC_CLASS, DBG_LOCATION, __func__))   \
			(void)dbgtext(__VA_ARGS__);                         \
	} while (0)

#define DBG_ERR(...) DBG_PREFIX(0, __VA_ARGS__)
#define DBG_NOTICE(...) DBG_PREFIX(5, __VA_ARGS__)
#define DBG_DEBUG(...) DBG_PREFIX(10, __VA_ARGS__)

/* An internal invariant: a broken one logs at level 0 and panics. */
#define SMB_ASSERT(b)                                                       \
	do {                                                                \
		if (!(b)) {                                                 \
			DBG_PLAIN(0, "PANIC: assert failed at %s(%d): %s\n", \
				  __FILE__, __LINE__, #b);                  \
			smb_panic("assert failed: " #b);                    \
		}                                                           \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
