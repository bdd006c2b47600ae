// The counting allocator. glibc lets a program replace malloc; the wrappers
// forward to its internal entry points, so nothing else changes.
#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void __libc_free(void *p);
}

namespace {

// The number of open windows rather than a flag, so that when windows overlap, counting goes on
// until the last one closes.
std::atomic<int> g_windows {0};
std::atomic<unsigned long> g_count {0};

// Runs inside malloc itself, so it must not allocate: that would recurse.
inline void note()
{
	if (g_windows.load(std::memory_order_relaxed) != 0)
		g_count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void *malloc(size_t n)
{
	note();
	return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
	note();
	return __libc_calloc(n, size);
}

// Counts as one allocation whether or not the block moves.
void *realloc(void *p, size_t n)
{
	note();
	return __libc_realloc(p, n);
}

void free(void *p)
{
	__libc_free(p);
}

void *aligned_alloc(size_t align, size_t n)
{
	note();
	return __libc_memalign(align, n);
}

void *memalign(size_t align, size_t n)
{
	note();
	return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
	note();
	void *p = __libc_memalign(align, n);
	if (p == nullptr)
		return 12; // ENOMEM
	*out = p;
	return 0;
}

} // extern "C"

namespace bench {

// g_count is never reset; each window subtracts the value it started from. With start_ at 500 and
// g_count now at 512, count() gives 12.
AllocWindow::AllocWindow() : start_(g_count.load())
{
	g_windows.fetch_add(1);
}

AllocWindow::~AllocWindow()
{
	g_windows.fetch_sub(1);
}

unsigned long AllocWindow::count() const
{
	return g_count.load() - start_;
}

} // namespace bench
