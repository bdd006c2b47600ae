// Hierarchical allocations. Every allocation is preceded by a header that
// links it into its owner's list of children; releasing it runs its
// destructor, releases its children and then frees the block. Trees are
// not locked: a tree belongs to one thread at a time. Accounting is atomic
// and fault injection is per thread.
#include <kolvar/debug.h>
#include <kolvar/memctx.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr std::uint64_t kLiveMagic = 0x6b6f6c766d656d31ULL;  // "kolvmem1"
constexpr std::uint64_t kFreedMagic = 0x6b6f6c7666726565ULL; // "kolvfree"

enum : unsigned {
	kFrame = 1u << 0,     // on a thread's frame stack
	kReleasing = 1u << 1, // being released: its destructor or children run
};

// Aligned like max_align_t so the payload after it is aligned for any type.
struct alignas(alignof(std::max_align_t)) Header {
	std::uint64_t magic;
	Header *parent;
	Header *first_child;
	Header *prev; // siblings under the same parent
	Header *next;
	int (*destructor)(void *);
	std::size_t size;
	unsigned flags;
};

std::atomic<std::size_t> live_count{0};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Fault injection: the countdown reaches 0 on the allocation that fails.
thread_local unsigned long fail_countdown = 0;
thread_local bool fault_fired = false;

// This thread's frames, innermost last.
thread_local std::vector<Header *> frames;

void *payload(Header *h)
{
	return h + 1;
}

[[noreturn]] void bad_pointer(const char *what)
{
	char why[128];
	std::snprintf(why, sizeof why, "memctx: %s of a bad or released pointer", what);
	smb_panic(why);
}

// The header of a live allocation; a bad or released pointer panics.
Header *header_of(const void *ptr, const char *what)
{
	auto *h = static_cast<Header *>(const_cast<void *>(ptr)) - 1;
	if (h->magic != kLiveMagic)
		bad_pointer(what);
	return h;
}

Header *owner_header(const void *owner, const char *what)
{
	return owner ? header_of(owner, what) : nullptr;
}

void account_add(std::size_t bytes)
{
	live_count.fetch_add(1, std::memory_order_relaxed);
	std::size_t now = live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
	std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
	while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
	}
}

void account_sub(std::size_t bytes)
{
	live_count.fetch_sub(1, std::memory_order_relaxed);
	live_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void account_resize(std::size_t old_bytes, std::size_t new_bytes)
{
	account_sub(old_bytes);
	account_add(new_bytes);
}

// Whether the armed failure hits this allocation.
bool injected_failure()
{
	if (fail_countdown == 0)
		return false;
	if (--fail_countdown != 0)
		return false;
	fault_fired = true;
	return true;
}

void link(Header *h, Header *parent)
{
	h->parent = parent;
	h->prev = nullptr;
	h->next = nullptr;
	if (!parent)
		return;
	h->next = parent->first_child;
	if (h->next)
		h->next->prev = h;
	parent->first_child = h;
}

void unlink(Header *h)
{
	if (h->prev)
		h->prev->next = h->next;
	else if (h->parent)
		h->parent->first_child = h->next;
	if (h->next)
		h->next->prev = h->prev;
	h->parent = h->prev = h->next = nullptr;
}

// After the block moved, point its neighbours and children at the new place.
void relink_moved(Header *h)
{
	if (h->prev)
		h->prev->next = h;
	else if (h->parent)
		h->parent->first_child = h;
	if (h->next)
		h->next->prev = h;
	for (Header *c = h->first_child; c; c = c->next)
		c->parent = h;
}

// No object may exceed PTRDIFF_MAX bytes, header included.
bool too_big(std::size_t size)
{
	constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
	return size > kMax - sizeof(Header);
}

Header *new_block(Header *parent, std::size_t size, bool exempt)
{
	if (too_big(size))
		return nullptr;
	if (!exempt && injected_failure())
		return nullptr;
	auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + size));
	if (!h)
		return nullptr;
	*h = Header{kLiveMagic, nullptr, nullptr, nullptr, nullptr, nullptr, size, 0};
	link(h, parent);
	account_add(size);
	return h;
}

int release(Header *h);

// Release every child of h. A child whose destructor refuses is moved to
// the top level rather than left pointing at a released owner.
void release_children(Header *h)
{
	while (Header *c = h->first_child) {
		if (release(c) != 0)
			unlink(c);
	}
}

// Release the frames pushed after h on this thread, innermost first.
void release_later_frames(Header *h)
{
	for (;;) {
		if (frames.empty() || frames.back() == h)
			return;
		bool found = false;
		for (Header *f : frames)
			found = found || f == h;
		if (!found)
			return;
		Header *top = frames.back();
		if (release(top) != 0) {
			// A refusing frame still leaves the stack, or h never would.
			frames.pop_back();
			unlink(top);
		}
	}
}

void drop_frame(Header *h)
{
	for (auto it = frames.begin(); it != frames.end(); ++it) {
		if (*it == h) {
			frames.erase(it);
			return;
		}
	}
}

int release(Header *h)
{
	if (h->flags & kReleasing)
		return -1;
	h->flags |= kReleasing;
	if (h->flags & kFrame)
		release_later_frames(h);
	if (h->destructor) {
		int (*d)(void *) = h->destructor;
		if (d(payload(h)) == -1) {
			h->flags &= ~kReleasing;
			return -1;
		}
		h->destructor = nullptr;
	}
	if (h->flags & kFrame)
		drop_frame(h);
	unlink(h);
	release_children(h);
	account_sub(h->size);
	h->magic = kFreedMagic;
	std::free(h);
	return 0;
}

} // namespace

extern "C" {

MEM_CTX *memctx_new(const void *owner)
{
	Header *h = new_block(owner_header(owner, "memctx_new"), 0, false);
	return h ? payload(h) : nullptr;
}

void *memctx_alloc(const void *owner, size_t size)
{
	Header *h = new_block(owner_header(owner, "memctx_alloc"), size, false);
	return h ? payload(h) : nullptr;
}

void *memctx_zalloc(const void *owner, size_t size)
{
	void *p = memctx_alloc(owner, size);
	if (p)
		std::memset(p, 0, size);
	return p;
}

void *memctx_realloc_array(const void *owner, void *ptr, size_t el_size, size_t count)
{
	if (el_size != 0 && count > std::numeric_limits<std::size_t>::max() / el_size)
		return nullptr;
	std::size_t size = el_size * count;
	Header *parent = owner_header(owner, "memctx_realloc_array");
	if (!ptr)
		return memctx_alloc(owner, size);

	Header *h = header_of(ptr, "memctx_realloc_array");
	if (h->flags & kFrame)
		smb_panic("memctx: a frame context cannot be resized");
	if (too_big(size))
		return nullptr;
	if (injected_failure())
		return nullptr;
	std::size_t old_size = h->size;
	auto *moved = static_cast<Header *>(std::realloc(h, sizeof(Header) + size));
	if (!moved)
		return nullptr;
	moved->size = size;
	relink_moved(moved);
	account_resize(old_size, size);
	if (moved->parent != parent) {
		unlink(moved);
		link(moved, parent);
	}
	return payload(moved);
}

char *memctx_strndup(const void *owner, const char *s, size_t n)
{
	if (!s)
		return nullptr;
	std::size_t len = strnlen(s, n);
	auto *p = static_cast<char *>(memctx_alloc(owner, len + 1));
	if (!p)
		return nullptr;
	std::memcpy(p, s, len);
	p[len] = '\0';
	return p;
}

char *memctx_strdup(const void *owner, const char *s)
{
	return memctx_strndup(owner, s, std::numeric_limits<std::size_t>::max());
}

char *memctx_vasprintf(const void *owner, const char *fmt, va_list ap)
{
	va_list ap2;
	va_copy(ap2, ap);
	int len = std::vsnprintf(nullptr, 0, fmt, ap2);
	va_end(ap2);
	if (len < 0)
		return nullptr;
	auto *p = static_cast<char *>(memctx_alloc(owner, static_cast<std::size_t>(len) + 1));
	if (!p)
		return nullptr;
	va_copy(ap2, ap);
	std::vsnprintf(p, static_cast<std::size_t>(len) + 1, fmt, ap2);
	va_end(ap2);
	return p;
}

char *memctx_asprintf(const void *owner, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = memctx_vasprintf(owner, fmt, ap);
	va_end(ap);
	return p;
}

int memctx_free(void *ptr)
{
	if (!ptr)
		return 0;
	return release(header_of(ptr, "memctx_free"));
}

void memctx_set_destructor(void *ptr, int (*destructor)(void *ptr))
{
	header_of(ptr, "memctx_set_destructor")->destructor = destructor;
}

void *memctx_steal(const void *new_owner, void *ptr)
{
	if (!ptr)
		return nullptr;
	Header *h = header_of(ptr, "memctx_steal");
	Header *parent = owner_header(new_owner, "memctx_steal");
	for (Header *a = parent; a; a = a->parent) {
		if (a == h)
			smb_panic("memctx: cannot move an allocation under itself");
	}
	unlink(h);
	link(h, parent);
	return ptr;
}

void *memctx_parent(const void *ptr)
{
	if (!ptr)
		return nullptr;
	Header *p = header_of(ptr, "memctx_parent")->parent;
	return p ? payload(p) : nullptr;
}

size_t memctx_size(const void *ptr)
{
	return ptr ? header_of(ptr, "memctx_size")->size : 0;
}

void memctx_free_children(void *ptr)
{
	if (ptr)
		release_children(header_of(ptr, "memctx_free_children"));
}

MEM_CTX *memctx_stackframe(void)
{
	Header *h = new_block(nullptr, 0, true);
	if (!h)
		smb_panic("memctx_stackframe: out of memory");
	h->flags |= kFrame;
	try {
		frames.push_back(h);
	} catch (const std::bad_alloc &) {
		smb_panic("memctx_stackframe: out of memory");
	}
	return payload(h);
}

MEM_CTX *memctx_tos(void)
{
	if (frames.empty())
		smb_panic("memctx_tos: no stack frame on this thread");
	return payload(frames.back());
}

size_t memctx_live_count(void)
{
	return live_count.load(std::memory_order_relaxed);
}

size_t memctx_live_bytes(void)
{
	return live_bytes.load(std::memory_order_relaxed);
}

size_t memctx_peak_bytes(void)
{
	return peak_bytes.load(std::memory_order_relaxed);
}

void memctx_reset_peak(void)
{
	peak_bytes.store(live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void memctx_fail_nth(unsigned long n)
{
	fail_countdown = n;
	fault_fired = false;
}

bool memctx_fault_fired(void)
{
	return fault_fired;
}

} // extern "C"
