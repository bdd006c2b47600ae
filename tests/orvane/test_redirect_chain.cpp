// End to end: a share whose chain is the orvane module, loaded by name, over
// memfs serves a previous version's status, contents and listing.
#include "redirect_fixture.hpp"

#include <fcntl.h>

#include <cstring>
#include <set>

#include <kolvar/services.h>

namespace orvane_redirect_test {
namespace {

TEST(OrvaneEndToEnd, ServesStatOpenReadAndListingOfAPreviousVersion)
{
	// Only s1 is given f and sub, so a wrong source shows: live f has 13 bytes against 3, and live
	// a/b has new but no sub.
	memfs::MemFs fs;
	fs.add_file("a/b/f", "live contents");
	fs.add_file("a/b/new", "made after the snapshot");
	fs.add_snapshot("a/b", "s0", kBtimeEarlier);
	fs.add_snapshot("a/b", "s1", kBtime);
	fs.add_file("a/b/.snap/s1/f", "old");
	fs.add_dir("a/b/.snap/s1/sub");

	memfs::Share share(fs);
	vfs_handle_struct *top = share.top();
	connection_struct *conn = share.conn();
	LeakCheck leaks;
	MEM_CTX *frame = memctx_stackframe();

	smb_filename *f = synthetic_smb_fname(frame, "a/b/f", nullptr, nullptr, stamp(), 0);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(smb_vfs_call_stat(top, f), 0) << std::strerror(errno);
	EXPECT_EQ(f->st.st_size, 3);
	// The caller's record keeps the live path even though its status came from the snapshot.
	EXPECT_STREQ(f->base_name, "a/b/f");

	// A zero timestamp asks for the live file, even after the same path was redirected.
	smb_filename *live = synthetic_smb_fname(frame, "a/b/f", nullptr, nullptr, 0, 0);
	ASSERT_EQ(smb_vfs_call_stat(top, live), 0);
	EXPECT_EQ(live->st.st_size, 13);

	files_struct fsp {};
	fsp.conn = conn;
	fsp.fsp_name = f;
	fsp.fd = smb_vfs_call_openat(top, conn->cwd_fsp, f, &fsp, O_RDONLY, 0);
	ASSERT_GE(fsp.fd, 0) << std::strerror(errno);
	// Zero filling terminates the three bytes read, which the string comparison needs.
	char buf[32] = {};
	EXPECT_EQ(smb_vfs_call_pread(top, &fsp, buf, sizeof(buf), 0), 3);
	EXPECT_STREQ(buf, "old");
	EXPECT_EQ(smb_vfs_call_close(top, &fsp), 0);

	smb_filename *dir = synthetic_smb_fname(frame, "a/b", nullptr, nullptr, stamp(), 0);
	smb_Dir *dir_hnd = OpenDir(frame, conn, dir, nullptr, 0);
	ASSERT_NE(dir_hnd, nullptr) << std::strerror(errno);
	std::set<std::string> names;
	long offset = 0;
	char *talloced = nullptr;
	while (const char *name = ReadDirName(dir_hnd, &offset, nullptr, &talloced)) {
		names.insert(name);
		memctx_free(talloced);
		// Cleared so a later pass cannot free the same name twice if the call leaves the pointer
		// unset.
		talloced = nullptr;
	}
	EXPECT_EQ(names, (std::set<std::string> {".", "..", "f", "sub"}));

	// The directory handle was opened on this frame and is not closed separately, so the frame
	// goes before descriptors are counted.
	memctx_free(frame);
	EXPECT_EQ(fs.open_fds(), 0u);
}

} // namespace
} // namespace orvane_redirect_test
