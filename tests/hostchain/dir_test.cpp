// Directory handles over an in-test layer that lists a fixed set of names.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kolvar/services.h>

#include "hand_chain.hpp"

using ::testing::ElementsAre;

namespace {

// What the listing layer saw, and the streams it has open.
struct LayerLog {
	// Opens, closes and stream calls in order, with the name or descriptor they were given; reads
	// are not logged.
	std::vector<std::string> calls;
	const files_struct *open_dirfsp = nullptr;
	// Kept for comparing addresses, to tell which record the layer was handed.
	const smb_filename *open_name = nullptr;
	int open_flags = 0;
	std::string mask;
	uint32_t attr = 0;
	// Goes up for each stream created and down for each one closed, so zero at teardown means none
	// is left open.
	int streams_open = 0;
	int closed_fd = 0;
} layer;

const std::vector<std::string> entries = {".", "..", "alpha", "beta"};

// One dirent is reused for each read, so a returned name lasts only until the next read or the
// close.
struct Stream {
	size_t pos = 0;
	struct dirent de {};
};

int list_openat(vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *name,
		files_struct *fsp, int flags, mode_t mode)
{
	layer.calls.push_back(std::string("openat ") + name->base_name);
	layer.open_dirfsp = dirfsp;
	layer.open_name = name;
	layer.open_flags = flags;
	if (strcmp(name->base_name, "missing") == 0) {
		errno = ENOENT;
		return -1;
	}
	// Made-up numbers that never reach the kernel: 42 gives a working stream, while 77 tells
	// list_fdopendir to fail, so the open breaks at its second step.
	return strcmp(name->base_name, "nostream") == 0 ? 77 : 42;
}
int list_close(vfs_handle_struct *h, files_struct *fsp)
{
	layer.calls.push_back("close " + std::to_string(fsp->fd));
	errno = EBADF; // must not leak into what the caller sees
	return 0;
}
void *list_fdopendir(vfs_handle_struct *h, files_struct *fsp, const char *mask, uint32_t attr)
{
	layer.calls.push_back("fdopendir " + std::to_string(fsp->fd));
	layer.mask = mask != nullptr ? mask : "(none)";
	layer.attr = attr;
	if (fsp->fd == 77) {
		errno = EMFILE;
		return nullptr;
	}
	layer.streams_open++;
	return new Stream;
}
struct dirent *list_readdir(vfs_handle_struct *h, files_struct *dirfsp, void *dirp)
{
	auto *s = static_cast<Stream *>(dirp);
	// The end of the list returns null and leaves errno as it was.
	if (s->pos == entries.size())
		return nullptr;
	strcpy(s->de.d_name, entries[s->pos++].c_str());
	return &s->de;
}
int list_closedir(vfs_handle_struct *h, void *dirp)
{
	layer.calls.push_back("closedir");
	layer.streams_open--;
	delete static_cast<Stream *>(dirp);
	errno = EIO; // must not leak into what the caller sees
	return 0;
}

const vfs_fn_pointers list_fns = {.fdopendir_fn = list_fdopendir,
				  .readdir_fn = list_readdir,
				  .closedir_fn = list_closedir,
				  .openat_fn = list_openat,
				  .close_fn = list_close};
const vfs_fn_pointers empty_fns{};

class DirTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		layer = LayerLog{};
		ctx = memctx_new(nullptr);
		ASSERT_NE(ctx, nullptr);
		// Includes the context but nothing beneath it.
		baseline = memctx_live_count();
	}
	void TearDown() override
	{
		// Compared while the context is still alive, so a record left under it counts as a leak.
		// Tests therefore free their names and handles themselves.
		EXPECT_EQ(memctx_live_count(), baseline);
		EXPECT_EQ(layer.streams_open, 0);
		memctx_free(ctx);
	}
	// Allocated under ctx, so a test can free the record directly or sweep it up with
	// memctx_free_children.
	smb_filename *name(const char *base)
	{
		smb_filename *f = synthetic_smb_fname(ctx, base, nullptr, nullptr, 0, 0);
		EXPECT_NE(f, nullptr);
		return f;
	}

	// A layer without directory members on top: calls must go through it.
	hostchain::HandChain chain{{"upper", &empty_fns}, {"lister", &list_fns}};
	MEM_CTX *ctx = nullptr;
	size_t baseline = 0;
};

TEST_F(DirTest, OpensThroughChainRelativeToCurrentDirectory)
{
	smb_filename *f = name("dir/.snap");
	smb_Dir *dir = OpenDir(ctx, &chain.conn, f, nullptr, 0);
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(memctx_parent(dir), ctx);
	EXPECT_EQ(layer.open_dirfsp, chain.conn.cwd_fsp);
	EXPECT_EQ(layer.open_flags, O_RDONLY | O_DIRECTORY);
	EXPECT_EQ(layer.mask, "(none)");

	files_struct *fsp = dir_hnd_fetch_fsp(dir);
	ASSERT_NE(fsp, nullptr);
	EXPECT_EQ(fsp->fd, 42);
	EXPECT_EQ(fsp->conn, &chain.conn);
	EXPECT_TRUE(fsp->fsp_flags.is_directory);
	EXPECT_EQ(layer.open_name, fsp->fsp_name);
	EXPECT_NE(fsp->fsp_name, f); // a copy of the caller's record
	EXPECT_STREQ(fsp->fsp_name->base_name, "dir/.snap");

	// list_closedir sets errno to EIO, so freeing the handle has to put the old value back.
	errno = 0;
	memctx_free(dir);
	EXPECT_EQ(errno, 0);
	// No close follows the closedir: once a stream exists, the descriptor is given up through it
	// and must not be closed a second time.
	EXPECT_THAT(layer.calls, ElementsAre("openat dir/.snap", "fdopendir 42", "closedir"));
	memctx_free(f);
}

TEST_F(DirTest, MaskAndAttributesReachFdopendir)
{
	smb_Dir *dir = OpenDir(ctx, &chain.conn, name("d"), "*.txt", 0x16);
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(layer.mask, "*.txt");
	EXPECT_EQ(layer.attr, 0x16u);
	// Frees the handle together with the unnamed record from name("d"); freeing the handle also
	// closes its stream, which teardown checks.
	memctx_free_children(ctx);
}

TEST_F(DirTest, ReadsEveryEntryIntoCallerReleasedSlots)
{
	smb_Dir *dir = OpenDir(ctx, &chain.conn, name("d"), nullptr, 0);
	ASSERT_NE(dir, nullptr);
	// Taken with the handle open, so each round must return to this figure once the entry's copy
	// is freed.
	const size_t open_live = memctx_live_count();
	long offset = 0;
	std::vector<std::string> seen;
	for (;;) {
		struct stat st;
		// Filled with 0xff so that the zero mode and size checked below must have been written by
		// the call.
		memset(&st, 0xff, sizeof(st));
		// A non-null junk value, never dereferenced, which shows that the slot is written even at
		// the end of the list.
		char *talloced = reinterpret_cast<char *>(1);
		const char *entry = ReadDirName(dir, &offset, &st, &talloced);
		if (entry == nullptr) {
			EXPECT_EQ(talloced, nullptr);
			break;
		}
		ASSERT_EQ(entry, talloced);
		EXPECT_EQ(memctx_parent(talloced), dir);
		EXPECT_EQ(st.st_mode, 0u);
		EXPECT_EQ(st.st_size, 0);
		seen.push_back(entry);
		// The position counts entries read: 1 after ".", 4 after "beta".
		EXPECT_EQ(offset, static_cast<long>(seen.size()));
		memctx_free(talloced);
		EXPECT_EQ(memctx_live_count(), open_live);
	}
	EXPECT_EQ(seen, entries);
	// Reading again past the end gives null again and does not move the position.
	EXPECT_EQ(ReadDirName(dir, &offset, nullptr, nullptr), nullptr);
	EXPECT_EQ(offset, 4);
	memctx_free_children(ctx);
}

TEST_F(DirTest, ReadsWithoutSlotOrPosition)
{
	smb_Dir *dir = OpenDir(ctx, &chain.conn, name("d"), nullptr, 0);
	ASSERT_NE(dir, nullptr);
	const size_t open_live = memctx_live_count();
	std::vector<std::string> seen;
	// Without a slot the caller has nothing to free, so the count after the loop must equal the
	// one before it.
	while (const char *entry = ReadDirName(dir, nullptr, nullptr, nullptr))
		seen.push_back(entry);
	EXPECT_EQ(seen, entries);
	EXPECT_EQ(memctx_live_count(), open_live);
	memctx_free_children(ctx);
}

// Running out of memory for the name's copy must not end the listing early.
TEST_F(DirTest, EntryWithoutMemoryForItsCopyIsStillListed)
{
	smb_Dir *dir = OpenDir(ctx, &chain.conn, name("d"), nullptr, 0);
	ASSERT_NE(dir, nullptr);
	std::vector<std::string> seen;
	for (;;) {
		char *talloced = reinterpret_cast<char *>(1);
		// Armed for one call at a time and disarmed right after it, so the failure can strike
		// nothing but the copy of the name.
		memctx_fail_nth(1);
		const char *entry = ReadDirName(dir, nullptr, nullptr, &talloced);
		const bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		if (entry == nullptr)
			break;
		// Checked after the null test because the last call has no name to copy and so makes no
		// allocation to fail.
		EXPECT_TRUE(fired);
		EXPECT_EQ(talloced, nullptr);
		seen.push_back(entry);
	}
	EXPECT_EQ(seen, entries);
	memctx_free_children(ctx);
}

// Slots a caller forgets are still released with the handle.
TEST_F(DirTest, UnreleasedSlotsGoWithTheHandle)
{
	smb_Dir *dir = OpenDir(ctx, &chain.conn, name("d"), nullptr, 0);
	ASSERT_NE(dir, nullptr);
	char *talloced = nullptr;
	ASSERT_NE(ReadDirName(dir, nullptr, nullptr, &talloced), nullptr);
	// Overwrites the pointer to the first copy, which from here on can be reached only through the
	// handle.
	ASSERT_NE(ReadDirName(dir, nullptr, nullptr, &talloced), nullptr);
	memctx_free_children(ctx);
}

// calls is the whole log expected, so an extra or missing step fails the case.
struct OpenFailure {
	const char *path;
	int err;
	std::vector<std::string> calls;
};

// gtest would otherwise print the record's raw bytes, padding included.
void PrintTo(const OpenFailure &c, std::ostream *os)
{
	*os << c.path;
}

TEST_F(DirTest, ReadingANullHandleFailsWithEinval)
{
	// An arbitrary position that the failing call has to leave as it is.
	long offset = 42;
	struct stat st {};
	char *talloced = reinterpret_cast<char *>(&offset); // must come back cleared
	errno = 0;
	EXPECT_EQ(ReadDirName(nullptr, &offset, &st, &talloced), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(talloced, nullptr);
	EXPECT_EQ(offset, 42);
	// Cleared again so that the second call has to set EINVAL itself, this time without any slot
	// to write to.
	errno = 0;
	EXPECT_EQ(ReadDirName(nullptr, nullptr, nullptr, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

class DirOpenFails : public DirTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(DirOpenFails, ReturnsNullWithLayersErrno)
{
	const OpenFailure &c = GetParam();
	smb_filename *f = name(c.path);
	errno = 0;
	EXPECT_EQ(OpenDir(ctx, &chain.conn, f, nullptr, 0), nullptr);
	EXPECT_EQ(errno, c.err);
	EXPECT_EQ(layer.calls, c.calls);
	memctx_free(f);
}

// When openat fails there is nothing to close. When fdopendir fails, the descriptor 77 has to be
// closed, and as list_close sets errno to EBADF, EMFILE must be saved across that call to reach
// the caller.
INSTANTIATE_TEST_SUITE_P(
	Cases, DirOpenFails,
	::testing::Values(OpenFailure{"missing", ENOENT, {"openat missing"}},
			  OpenFailure{"nostream", EMFILE, {"openat nostream", "fdopendir 77", "close 77"}}));

TEST_F(DirTest, ChainWithoutDirectoryMembersFailsWithEnosys)
{
	// The one layer has no members, so the open finds nothing to answer it and must fail cleanly
	// instead of calling a null pointer.
	hostchain::HandChain bare{{"upper", &empty_fns}};
	smb_filename *f = name("d");
	errno = 0;
	EXPECT_EQ(OpenDir(ctx, &bare.conn, f, nullptr, 0), nullptr);
	EXPECT_EQ(errno, ENOSYS);
	memctx_free(f);
}

// Every allocation of an open can fail: NULL with ENOMEM, no stream left
// open and nothing left allocated.
TEST_F(DirTest, AllocationFailuresLeaveNothingOpen)
{
	smb_filename *f = name("d");
	const size_t live = memctx_live_count();
	// Fails the first allocation, then the second and so on. The first round in which the fault
	// does not fire has gone past the last allocation, so that open must succeed and ends the
	// loop.
	for (unsigned long n = 1;; n++) {
		memctx_fail_nth(n);
		smb_Dir *dir = OpenDir(ctx, &chain.conn, f, nullptr, 0);
		// Saved at once, before the calls below can change it.
		int err = errno;
		bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		if (!fired) {
			ASSERT_NE(dir, nullptr);
			memctx_free(dir);
			// Leaving at 3 or later proves that at least two different allocations were made to
			// fail.
			EXPECT_GT(n, 2u);
			break;
		}
		EXPECT_EQ(dir, nullptr) << "failure " << n;
		EXPECT_EQ(err, ENOMEM) << "failure " << n;
		EXPECT_EQ(memctx_live_count(), live) << "failure " << n;
		EXPECT_EQ(layer.streams_open, 0) << "failure " << n;
	}
	memctx_free(f);
}

} // namespace
