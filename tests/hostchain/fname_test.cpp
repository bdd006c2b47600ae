// Path records own copies of their names; a copy shares the file record.
#include <cstring>

#include <gtest/gtest.h>

#include <kolvar/services.h>

namespace {

// These tests settle who owns what in a path record by looking at parents in the memory context
// and at the count of live allocations. SetUp takes the baseline after creating the context, so
// the context itself is included and a test that frees its records must come back to exactly that
// number. Records are made by synthetic_smb_fname, duplicated by cp_smb_filename and released by
// memctx_free, which takes a record's children along.
class Fname : public ::testing::Test {
protected:
	void SetUp() override
	{
		ctx = memctx_new(nullptr);
		ASSERT_NE(ctx, nullptr);
		baseline = memctx_live_count();
	}
	void TearDown() override
	{
		memctx_free(ctx);
	}
	MEM_CTX *ctx = nullptr;
	size_t baseline = 0;
};

TEST_F(Fname, SyntheticOwnsCopiesOfItsNames)
{
	// Writable arrays, so that the test can alter them after the call and see that the record's
	// names do not change.
	char base[] = "dir/file";
	char stream[] = "stream";
	struct stat st {};
	st.st_size = 99;
	smb_filename *f = synthetic_smb_fname(ctx, base, stream, &st, 1234, SMB_FILENAME_POSIX_PATH);
	ASSERT_NE(f, nullptr);
	EXPECT_NE(f->base_name, base);
	EXPECT_NE(f->stream_name, stream);
	base[0] = 'X';
	stream[0] = 'X';
	EXPECT_STREQ(f->base_name, "dir/file");
	EXPECT_STREQ(f->stream_name, "stream");
	EXPECT_EQ(memctx_parent(f), ctx);
	// The name hangs below the record, not beside it in ctx, so freeing the record alone is enough
	// to release it.
	EXPECT_EQ(memctx_parent(f->base_name), f);
	EXPECT_EQ(f->st.st_size, 99);
	EXPECT_EQ(f->twrp, 1234u);
	EXPECT_EQ(f->flags, SMB_FILENAME_POSIX_PATH);
	EXPECT_EQ(f->fsp, nullptr);
	memctx_free(f);
	EXPECT_EQ(memctx_live_count(), baseline);
}

TEST_F(Fname, SyntheticWithoutStreamOrStatus)
{
	smb_filename *f = synthetic_smb_fname(ctx, "a", nullptr, nullptr, 0, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_STREQ(f->base_name, "a");
	// A missing stream stays null and does not turn into an empty string.
	EXPECT_EQ(f->stream_name, nullptr);
	struct stat zero {};
	EXPECT_EQ(memcmp(&f->st, &zero, sizeof(zero)), 0);
	memctx_free(f);
	EXPECT_EQ(memctx_live_count(), baseline);
}

TEST_F(Fname, CopyIsIndependentButSharesFsp)
{
	files_struct fsp{};
	smb_filename *orig = synthetic_smb_fname(ctx, "x/y", "s", nullptr, 77, 1);
	ASSERT_NE(orig, nullptr);
	// A stack object: the record merely points at it, and releasing either record must leave it
	// alone.
	orig->fsp = &fsp;
	orig->st.st_mode = S_IFDIR;
	smb_filename *copy = cp_smb_filename(ctx, orig);
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy->base_name, orig->base_name);
	EXPECT_NE(copy->stream_name, orig->stream_name);
	EXPECT_STREQ(copy->base_name, "x/y");
	EXPECT_STREQ(copy->stream_name, "s");
	EXPECT_EQ(copy->twrp, 77u);
	EXPECT_EQ(copy->flags, 1u);
	EXPECT_EQ(copy->st.st_mode, static_cast<mode_t>(S_IFDIR));
	EXPECT_EQ(copy->fsp, &fsp);
	// The original goes first on purpose. Had the copy borrowed a name or been attached to the
	// original, the next check would read freed memory.
	memctx_free(orig);
	EXPECT_STREQ(copy->base_name, "x/y"); // still valid after the original is gone
	memctx_free(copy);
	EXPECT_EQ(memctx_live_count(), baseline);
	EXPECT_EQ(cp_smb_filename(ctx, nullptr), nullptr);
}

// A caller points a copy's base_name at its own buffer for one call, then
// releases the copy: the buffer survives and the copy's own name is freed.
TEST_F(Fname, ReleasingRepointedCopyLeavesForeignBufferAlone)
{
	smb_filename *orig = synthetic_smb_fname(ctx, "live/name", nullptr, nullptr, 0, 0);
	ASSERT_NE(orig, nullptr);
	// Counted with the original alive, so the later comparison covers just what the copy added.
	size_t before_copy = memctx_live_count();
	smb_filename *copy = cp_smb_filename(ctx, orig);
	ASSERT_NE(copy, nullptr);

	char stack_path[] = "snap/name";
	char *owned_elsewhere = memctx_strdup(ctx, "other");
	ASSERT_NE(owned_elsewhere, nullptr);
	copy->base_name = stack_path;
	memctx_free(copy);
	// The copy's own name is gone although base_name no longer pointed at it: release follows the
	// parent link, not the field. Freeing through the field would have hit the stack array and
	// leaked the name.
	EXPECT_EQ(memctx_live_count(), before_copy + 1); // just owned_elsewhere
	EXPECT_STREQ(stack_path, "snap/name");

	// Second round with a buffer from the same allocator, which could be freed by mistake without
	// a crash; its parent is ctx, so it must survive the copy.
	copy = cp_smb_filename(ctx, orig);
	ASSERT_NE(copy, nullptr);
	copy->base_name = owned_elsewhere;
	memctx_free(copy);
	EXPECT_EQ(memctx_parent(owned_elsewhere), ctx);
	EXPECT_STREQ(owned_elsewhere, "other");
	memctx_free(owned_elsewhere);
	memctx_free(orig);
	EXPECT_EQ(memctx_live_count(), baseline);
}

// Every allocation of a copy can fail: the result is NULL and nothing is left.
TEST_F(Fname, AllocationFailuresLeaveNothingBehind)
{
	smb_filename *orig = synthetic_smb_fname(ctx, "a/b", "st", nullptr, 0, 0);
	ASSERT_NE(orig, nullptr);
	const size_t live = memctx_live_count();
	// Fails the first allocation, then the second, and so on, until a copy finishes without
	// meeting the fault. If a copy took three allocations, n = 1 to 3 would fail and n = 4 would
	// end the loop.
	for (unsigned long n = 1;; n++) {
		memctx_fail_nth(n);
		smb_filename *copy = cp_smb_filename(ctx, orig);
		// The flag is read before the fault is switched off, and the fault is switched off before
		// the checks and later calls can allocate.
		bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		if (!fired) {
			ASSERT_NE(copy, nullptr);
			EXPECT_STREQ(copy->stream_name, "st");
			memctx_free(copy);
			// Guards against a loop that proves nothing: at least two separate allocations must
			// have failed before the copy succeeded.
			EXPECT_GT(n, 2u);
			break;
		}
		EXPECT_EQ(copy, nullptr) << "failure " << n;
		EXPECT_EQ(memctx_live_count(), live) << "failure " << n;
	}
	memctx_free(orig);
}

} // namespace
