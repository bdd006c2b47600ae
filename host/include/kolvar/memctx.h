/*
 * Memory contexts: hierarchical allocations. Every allocation may own
 * others; releasing one releases everything it owns, children first, after
 * running its destructor. A per-thread stack of frame contexts gives every
 * request a temporary context that its creator releases before returning.
 *
 * The allocator counts live allocations and bytes so tests can prove that a
 * call left nothing behind, and can be told to fail the Nth allocation from
 * now on the calling thread, so a test can walk every allocation failure.
 */
#ifndef KOLVAR_MEMCTX_H
#define KOLVAR_MEMCTX_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Any allocation can serve as an owner; the type only documents intent. */
typedef void MEM_CTX;

/* A new empty context owned by owner (none: a top-level context), or NULL. */
MEM_CTX *memctx_new(const void *owner);

/* size bytes owned by owner, or NULL. memctx_zalloc zeroes them. */
void *memctx_alloc(const void *owner, size_t size);
void *memctx_zalloc(const void *owner, size_t size);

/*
 * Resize ptr (NULL: a new allocation) to count elements of el_size bytes,
 * owned by owner, keeping the existing bytes and what ptr owns. On failure
 * returns NULL and leaves ptr as it was. Overflow of count * el_size fails.
 */
void *memctx_realloc_array(const void *owner, void *ptr, size_t el_size,
			   size_t count);

char *memctx_strdup(const void *owner, const char *s);
char *memctx_strndup(const void *owner, const char *s, size_t n);
char *memctx_asprintf(const void *owner, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
char *memctx_vasprintf(const void *owner, const char *fmt, va_list ap)
	__attribute__((format(printf, 2, 0)));

/*
 * Release ptr and everything it owns. NULL is a no-op returning 0. When the
 * destructor returns -1 nothing is released and -1 is returned. Releasing a
 * frame context also releases every frame pushed after it on this thread.
 */
int memctx_free(void *ptr);

/* Run before ptr is released; returning -1 refuses the release. */
void memctx_set_destructor(void *ptr, int (*destructor)(void *ptr));

/* Give ptr a new owner (NULL: top level). Returns ptr. */
void *memctx_steal(const void *new_owner, void *ptr);

/* The owner of ptr, or NULL. */
void *memctx_parent(const void *ptr);

/* The usable size of ptr. */
size_t memctx_size(const void *ptr);

/* Release everything ptr owns, keeping ptr itself. */
void memctx_free_children(void *ptr);

/*
 * Push a new frame context on this thread's stack. The creator releases it
 * with memctx_free before returning. Frames are exempt from injected
 * failures; running out of memory here ends the process.
 */
MEM_CTX *memctx_stackframe(void);

/*
 * The innermost frame of this thread: the per-request temporary context.
 * Calling it with no frame pushed is a programming error and panics.
 */
MEM_CTX *memctx_tos(void);

/* Accounting, process-wide: allocations and bytes alive now, peak bytes. */
size_t memctx_live_count(void);
size_t memctx_live_bytes(void);
size_t memctx_peak_bytes(void);
void memctx_reset_peak(void);

/*
 * Fault injection on the calling thread: the nth allocation from now fails
 * (1: the next one), once; 0 switches it off. memctx_fault_fired tells
 * whether the armed failure has fired since it was armed.
 */
void memctx_fail_nth(unsigned long n);
bool memctx_fault_fired(void);

#ifdef __cplusplus
}
#endif

#endif
