// Memory contexts: ownership, destructors, resizing, moves, frames,
// accounting and injected allocation failures.
#include <kolvar/memctx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test must leave exactly as many allocations alive as it found.
class MemctxTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Notes the starting totals so that tests compare against them and not against zero;
		// blocks that were alive before the test then do no harm.
		count0_ = memctx_live_count();
		bytes0_ = memctx_live_bytes();
	}
	void TearDown() override
	{
		// Disarms any failure still pending, so that it cannot strike in the next test.
		memctx_fail_nth(0);
		EXPECT_EQ(memctx_live_count(), count0_);
		EXPECT_EQ(memctx_live_bytes(), bytes0_);
	}
	size_t count0_ = 0;
	size_t bytes0_ = 0;
};

// Kept at file scope because a destructor is a plain function that receives only the block. A test
// must clear it before use.
std::vector<std::string> order;

// Reads the block's own text as its label, which works because a destructor runs while its block
// is still intact. Returning 0 lets the release go on.
int note_release(void *p)
{
	order.push_back(static_cast<const char *>(p));
	return 0;
}

// Returning -1 vetoes the release of the block.
int refuse(void *)
{
	return -1;
}

TEST_F(MemctxTest, ReleasingAnOwnerRunsItsDestructorBeforeItsChildren)
{
	order.clear();
	char *top = memctx_strdup(nullptr, "top");
	char *child = memctx_strdup(top, "child");
	char *grandchild = memctx_strdup(child, "grandchild");
	ASSERT_TRUE(top && child && grandchild);
	memctx_set_destructor(top, note_release);
	memctx_set_destructor(child, note_release);
	memctx_set_destructor(grandchild, note_release);
	EXPECT_EQ(memctx_parent(grandchild), child);
	EXPECT_EQ(memctx_parent(child), top);
	EXPECT_EQ(memctx_parent(top), nullptr);
	EXPECT_EQ(memctx_live_count(), count0_ + 3);

	// One call releases the whole tree from the top down, so a destructor can still use the
	// block's children.
	EXPECT_EQ(memctx_free(top), 0);
	EXPECT_EQ(order, (std::vector<std::string>{"top", "child", "grandchild"}));
	EXPECT_EQ(memctx_free(nullptr), 0);
}

TEST_F(MemctxTest, RefusingDestructorKeepsEverything)
{
	MEM_CTX *top = memctx_new(nullptr);
	char *child = memctx_strdup(top, "kept");
	memctx_set_destructor(top, refuse);
	// The veto comes before any child is touched, and the caller gets -1.
	EXPECT_EQ(memctx_free(top), -1);
	EXPECT_EQ(memctx_parent(child), top);
	EXPECT_STREQ(child, "kept");
	// Lifts the veto; otherwise the block could not be released and TearDown would count it as
	// left over.
	memctx_set_destructor(top, nullptr);
	EXPECT_EQ(memctx_free(top), 0);
}

TEST_F(MemctxTest, ChildRefusingReleaseMovesToTopLevel)
{
	MEM_CTX *top = memctx_new(nullptr);
	char *child = memctx_strdup(top, "stays");
	memctx_set_destructor(child, refuse);
	// A child's veto does not stop its owner's release. Only that child survives, now without an
	// owner, so the test has to release it itself.
	EXPECT_EQ(memctx_free(top), 0);
	EXPECT_EQ(memctx_parent(child), nullptr);
	EXPECT_STREQ(child, "stays");
	memctx_set_destructor(child, nullptr);
	memctx_free(child);
}

TEST_F(MemctxTest, ResizeKeepsBytesAndChildren)
{
	MEM_CTX *owner = memctx_new(nullptr);
	// With no block to resize, the call allocates a new one under owner.
	auto *arr = static_cast<int *>(memctx_realloc_array(owner, nullptr, sizeof(int), 4));
	ASSERT_NE(arr, nullptr);
	for (int i = 0; i < 4; i++)
		arr[i] = i * 7;
	char *a = memctx_strdup(arr, "a");
	char *b = memctx_strdup(arr, "b");
	// Large enough that the block moves.
	arr = static_cast<int *>(memctx_realloc_array(owner, arr, sizeof(int), 1 << 20));
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(memctx_size(arr), sizeof(int) << 20);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(arr[i], i * 7);
	EXPECT_EQ(memctx_parent(arr), owner);
	// The children were attached to the old address, so a move has to point their parent links at
	// the new one.
	EXPECT_EQ(memctx_parent(a), arr);
	EXPECT_EQ(memctx_parent(b), arr);
	// The sibling list must still be intact: release one child directly.
	EXPECT_EQ(memctx_free(a), 0);
	memctx_free(owner);
}

TEST_F(MemctxTest, FailedResizeLeavesTheBlockAsItWas)
{
	MEM_CTX *owner = memctx_new(nullptr);
	char *s = memctx_strdup(owner, "abc");
	// The two sizes fail for different reasons: the first product fits in size_t but is over half
	// its range, while in the second, SIZE_MAX / 2 times 3, the multiplication itself overflows.
	EXPECT_EQ(memctx_realloc_array(owner, s, 1, SIZE_MAX / 2 + 2), nullptr);
	EXPECT_EQ(memctx_realloc_array(owner, s, SIZE_MAX / 2, 3), nullptr);
	// Arms a failure for the next allocation, so that a resize of reasonable size fails too.
	memctx_fail_nth(1);
	EXPECT_EQ(memctx_realloc_array(owner, s, 1, 100), nullptr);
	EXPECT_TRUE(memctx_fault_fired());
	EXPECT_STREQ(s, "abc");
	// Three letters and the terminator: the size is unchanged by the failed calls.
	EXPECT_EQ(memctx_size(s), 4u);
	EXPECT_EQ(memctx_parent(s), owner);
	memctx_free(owner);
}

TEST_F(MemctxTest, StealMovesOwnership)
{
	MEM_CTX *first = memctx_new(nullptr);
	MEM_CTX *second = memctx_new(nullptr);
	char *s = memctx_strdup(first, "moving");
	// Only the ownership changes; the block keeps its address, so pointers to it stay valid.
	EXPECT_EQ(memctx_steal(second, s), s);
	EXPECT_EQ(memctx_parent(s), second);
	memctx_free(first);
	EXPECT_STREQ(s, "moving");
	// Without an owner the block is no longer released with any other, hence the separate
	// memctx_free at the end.
	EXPECT_EQ(memctx_steal(nullptr, s), s);
	EXPECT_EQ(memctx_parent(s), nullptr);
	memctx_free(second);
	memctx_free(s);
}

TEST_F(MemctxTest, FreeChildrenKeepsTheOwner)
{
	MEM_CTX *owner = memctx_new(nullptr);
	memctx_strdup(owner, "x");
	memctx_asprintf(owner, "%d-%s", 42, "y");
	// The owner and its two strings make three; after their release only the owner is left.
	EXPECT_EQ(memctx_live_count(), count0_ + 3);
	memctx_free_children(owner);
	EXPECT_EQ(memctx_live_count(), count0_ + 1);
	char *again = memctx_strndup(owner, "abcdef", 3);
	EXPECT_STREQ(again, "abc");
	memctx_free(owner);
}

TEST_F(MemctxTest, FormattingAndZeroing)
{
	char *s = memctx_asprintf(nullptr, "%s/%05d", "dir", 12);
	EXPECT_STREQ(s, "dir/00012");
	// The size counts the terminator: nine characters give 10.
	EXPECT_EQ(memctx_size(s), strlen("dir/00012") + 1);
	auto *z = static_cast<unsigned char *>(memctx_zalloc(s, 64));
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(z[i], 0);
	memctx_free(s);
}

// Frames form a stack, and memctx_tos returns the newest. Releasing the newest uncovers the one
// before it, while releasing outer takes the still open inner along with the strings in both. No
// frame is left then, and memctx_tos aborts.
TEST_F(MemctxTest, ReleasingAFrameReleasesLaterFrames)
{
	MEM_CTX *outer = memctx_stackframe();
	EXPECT_EQ(memctx_tos(), outer);
	MEM_CTX *inner = memctx_stackframe();
	EXPECT_EQ(memctx_tos(), inner);
	memctx_strdup(memctx_tos(), "temporary");
	memctx_strdup(outer, "outer's");
	MEM_CTX *innermost = memctx_stackframe();
	EXPECT_EQ(memctx_free(innermost), 0);
	EXPECT_EQ(memctx_tos(), inner);
	EXPECT_EQ(memctx_free(outer), 0);
	EXPECT_EXIT(memctx_tos(), ::testing::KilledBySignal(SIGABRT), "memctx_tos");
}

TEST_F(MemctxTest, FramesAreExemptFromInjectedFailures)
{
	// The frame is created although a failure is armed, and does not use it up: the failure waits
	// for the first ordinary allocation.
	memctx_fail_nth(1);
	MEM_CTX *frame = memctx_stackframe();
	ASSERT_NE(frame, nullptr);
	EXPECT_FALSE(memctx_fault_fired());
	EXPECT_EQ(memctx_alloc(frame, 1), nullptr);
	EXPECT_TRUE(memctx_fault_fired());
	EXPECT_NE(memctx_alloc(frame, 1), nullptr); // fires once only
	memctx_free(frame);
}

// Death tests run first and apart (and memcheck skips them) by this suffix.
using MemctxDeathTest = MemctxTest;

TEST_F(MemctxDeathTest, BadOrDoubleReleaseAborts)
{
	// Under AddressSanitizer the sanitizer reports the reuse first.
	EXPECT_DEATH(
		{
			char *s = memctx_strdup(nullptr, "once");
			memctx_free(s);
			memctx_free(s);
		},
		"bad or released pointer|heap-use-after-free");
	// The pointer lies 16 bytes past the start of the block, so it is not one the allocator handed
	// out.
	EXPECT_EXIT(
		{
			char *s = memctx_strdup(nullptr, "block");
			memctx_free(s + 16);
		},
		::testing::KilledBySignal(SIGABRT), "bad or released pointer");
	// b belongs to a, so putting a under b would close a loop that no release from the top could
	// reach.
	EXPECT_EXIT(
		{
			MEM_CTX *a = memctx_new(nullptr);
			MEM_CTX *b = memctx_new(a);
			memctx_steal(b, a);
		},
		::testing::KilledBySignal(SIGABRT), "under itself");
}

TEST_F(MemctxTest, AccountingFollowsLiveBytesAndPeak)
{
	memctx_reset_peak();
	size_t peak0 = memctx_peak_bytes();
	void *a = memctx_alloc(nullptr, 1000);
	// Exactly the requested 1000 bytes are counted, without the allocator's own bookkeeping.
	EXPECT_EQ(memctx_live_bytes(), bytes0_ + 1000);
	void *b = memctx_alloc(a, 500);
	EXPECT_NE(b, nullptr);
	EXPECT_GE(memctx_peak_bytes(), peak0 + 1500);
	memctx_free(a);
	// Releasing both blocks lowers the live total but not the peak; only a reset brings it down to
	// what is alive.
	EXPECT_GE(memctx_peak_bytes(), bytes0_ + 1500);
	memctx_reset_peak();
	EXPECT_EQ(memctx_peak_bytes(), memctx_live_bytes());
}

TEST_F(MemctxTest, PeakFollowsAGrowingResize)
{
	MEM_CTX *owner = memctx_new(nullptr);
	auto *arr = static_cast<char *>(memctx_realloc_array(owner, nullptr, 1, 100));
	ASSERT_NE(arr, nullptr);
	// Already includes the 100 bytes of the array, which is why the growth is checked as minus 100
	// plus 1048576, and the later shrink to 10 bytes as minus 90.
	const size_t before = memctx_live_bytes();
	memctx_reset_peak();
	arr = static_cast<char *>(memctx_realloc_array(owner, arr, 1, 1 << 20));
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(memctx_live_bytes(), before - 100 + (1 << 20));
	EXPECT_GE(memctx_peak_bytes(), memctx_live_bytes()) << "the grown block is not in the peak";
	const size_t grown_peak = memctx_peak_bytes();
	// Shrinking again leaves the peak where the growth put it.
	arr = static_cast<char *>(memctx_realloc_array(owner, arr, 1, 10));
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(memctx_live_bytes(), before - 90);
	EXPECT_EQ(memctx_peak_bytes(), grown_peak);
	memctx_free(owner);
}

// A small job with six allocations that cleans up after any failure.
bool build_listing(MEM_CTX *out_owner, char **out)
{
	// Holds all the intermediate blocks, so one release cleans up at any point; only the result
	// goes to out_owner.
	MEM_CTX *ctx = memctx_new(nullptr);
	if (!ctx)
		return false;
	// Each step is skipped if the one before it failed, so the single check of grown covers all
	// four.
	char *a = memctx_strdup(ctx, "alpha");
	char *b = a ? memctx_asprintf(ctx, "%s-%d", a, 2) : nullptr;
	auto *arr = b ? static_cast<char **>(memctx_realloc_array(ctx, nullptr, sizeof(char *), 1)) : nullptr;
	auto *grown = arr ? static_cast<char **>(memctx_realloc_array(ctx, arr, sizeof(char *), 2)) : nullptr;
	if (!grown) {
		memctx_free(ctx);
		return false;
	}
	grown[0] = a;
	grown[1] = b;
	*out = memctx_asprintf(out_owner, "%s,%s", grown[0], grown[1]);
	// The result has a different owner and outlives this release.
	memctx_free(ctx);
	return *out != nullptr;
}

TEST_F(MemctxTest, EveryInjectedFailureIsReportedAndLeavesNothing)
{
	MEM_CTX *owner = memctx_new(nullptr);
	unsigned long n = 1;
	// Fails the first allocation, then the second and so on, until a run gets through untouched.
	// In order they are the context, "alpha", "alpha-2", the array, its growth and the result.
	for (;; n++) {
		memctx_fail_nth(n);
		char *out = nullptr;
		bool ok = build_listing(owner, &out);
		bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		// The job must succeed exactly when no failure struck: a swallowed failure or a false one
		// both break this.
		EXPECT_EQ(ok, !fired) << "n=" << n;
		if (ok) {
			EXPECT_STREQ(out, "alpha,alpha-2") << "n=" << n;
		}
		// Releases the result of a successful run, so that only owner should remain in every
		// round.
		memctx_free_children(owner);
		EXPECT_EQ(memctx_live_count(), count0_ + 1) << "n=" << n;
		if (!fired)
			break;
	}
	// Six allocations fail in turn; the seventh run sees no fault.
	EXPECT_EQ(n, 7u);
	memctx_free(owner);
}

TEST_F(MemctxTest, IndependentTreesOnManyThreads)
{
	std::vector<std::thread> threads;
	// The first thread's failure strikes in its first round: frames do not count, so the context
	// is allocation 1, the string for j = 0 is 2 and the one for j = 1 is 3.
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([t] {
			// A failure armed on this thread must not reach the others.
			if (t == 0)
				memctx_fail_nth(3);
			for (int i = 0; i < 2000; i++) {
				// Each thread has its own stack of frames, so memctx_tos below returns this
				// thread's frame.
				MEM_CTX *frame = memctx_stackframe();
				MEM_CTX *ctx = memctx_new(memctx_tos());
				for (int j = 0; j < 8; j++)
					memctx_asprintf(j % 2 && ctx ? ctx : frame, "%d/%d", i, j);
				// Takes the context and all eight strings along, whichever of the two they were
				// attached to.
				memctx_free(frame);
			}
			if (t == 0) {
				EXPECT_TRUE(memctx_fault_fired());
			}
		});
	}
	memctx_fail_nth(0);
	for (auto &th : threads)
		th.join();
	// The failure that struck on the first thread is not reported on this one.
	EXPECT_FALSE(memctx_fault_fired());
}

} // namespace
