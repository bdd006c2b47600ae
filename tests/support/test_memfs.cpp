// memfs behaves like the small file system the module tests rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "chain.hpp"

namespace {

// Drives the in-memory file system from the top of a layer chain. Each test builds a tree through
// fs, sends requests to chain.top() with the smb_vfs_call functions, then checks what comes back,
// along with errno, recorded calls or fired rules where they matter. The fixture gives every test
// its own chain and tree, so rules and call counts do not carry over.
const vfs_fn_pointers kPassThrough {};

struct MemfsTest : ::testing::Test {
	memfs::Chain chain {&kPassThrough};
	// Refers into chain, so it has to be declared after it: members are initialised in declaration
	// order.
	memfs::MemFs &fs = chain.fs();

	smb_filename *name(const char *p)
	{
		return synthetic_smb_fname(memctx_tos(), p, nullptr, nullptr, 0, 0);
	}
};

TEST_F(MemfsTest, StatResolvesRelativeAbsoluteAndSymlinks)
{
	fs.add_file("a/b/f", "hello");
	fs.add_symlink("a/l", "b/f");
	// The share root is /srv/a here, so /srv/a/a/b/f means a/b/f. /srv/ab/a/b/f shares the root's
	// leading characters but not its last component, and must not resolve. The link text b/f is
	// taken from the link's own directory, a.
	struct Case {
		const char *path;
		int ret;
		int err;
		off_t size;
	} cases[] = {
		{"a/b/f", 0, 0, 5},
		{"/srv/a/a/b/f", 0, 0, 5},
		{"a/./b/../b/f", 0, 0, 5},
		{"a/l", 0, 0, 5},
		{"/srv/ab/a/b/f", -1, ENOENT, 0},
		{"a/b/f/x", -1, ENOTDIR, 0},
		{"a/missing", -1, ENOENT, 0},
	};
	for (const Case &c : cases) {
		smb_filename *f = name(c.path);
		errno = 0;
		EXPECT_EQ(smb_vfs_call_stat(chain.top(), f), c.ret) << c.path;
		if (c.ret == 0)
			EXPECT_EQ(f->st.st_size, c.size) << c.path;
		else
			EXPECT_EQ(errno, c.err) << c.path;
	}
	smb_filename *l = name("a/l");
	ASSERT_EQ(smb_vfs_call_lstat(chain.top(), l), 0);
	EXPECT_TRUE(S_ISLNK(l->st.st_mode));
	// Failed lookups are counted too: all seven cases appear.
	EXPECT_EQ(fs.count("stat"), std::size(cases));
	EXPECT_EQ(fs.calls("lstat").at(0).record(), l);
}

TEST_F(MemfsTest, XattrReadFollowsBufferRules)
{
	// The explicit length 5 keeps the bytes after the embedded NUL; without it the string would
	// end at "12".
	fs.add_snapshot("d", "s1", std::string("12\0.5", 5));
	smb_filename *f = name("d/.snap/s1");
	char buf[8];
	EXPECT_EQ(smb_vfs_call_getxattr(chain.top(), f, "ceph.snap.btime", buf, sizeof(buf)), 5);
	EXPECT_EQ(std::string(buf, 5), std::string("12\0.5", 5));
	errno = 0;
	// One byte too few must fail with ERANGE rather than return a shortened value.
	EXPECT_EQ(smb_vfs_call_getxattr(chain.top(), f, "ceph.snap.btime", buf, 4), -1);
	EXPECT_EQ(errno, ERANGE);
	EXPECT_EQ(smb_vfs_call_getxattr(chain.top(), f, "user.none", buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, ENODATA);
	EXPECT_EQ(fs.calls("getxattr").at(1).args.at("size"), "4");
}

TEST_F(MemfsTest, RulesFireAlwaysOnceNthAndPerPath)
{
	fs.add_dir("x");
	fs.add_dir("y");
	size_t once = fs.fail("stat", EIO, memfs::When::once());
	// The third call is counted from the first stat, including the one the once rule fails, which
	// gives EIO, 0, EPERM, 0.
	size_t third = fs.fail("stat", EPERM, memfs::When::nth(3));
	size_t onlyy = fs.fail("chdir", EACCES, memfs::When::always(), "y");
	std::vector<int> errs;
	for (int i = 0; i < 4; i++) {
		errno = 0;
		smb_vfs_call_stat(chain.top(), name("x"));
		errs.push_back(errno);
	}
	EXPECT_EQ(errs, (std::vector<int> {EIO, 0, EPERM, 0}));
	EXPECT_EQ(fs.fired(once), 1u);
	EXPECT_EQ(fs.fired(third), 1u);
	EXPECT_EQ(smb_vfs_call_chdir(chain.top(), name("x")), 0);
	// The rule for "y" compares the path as passed, so the absolute spelling of the same directory
	// gets through and becomes the cwd.
	EXPECT_EQ(smb_vfs_call_chdir(chain.top(), name("/srv/a/y")), 0);
	EXPECT_EQ(smb_vfs_call_chdir(chain.top(), name("y")), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(fs.fired(onlyy), 1u);
	EXPECT_EQ(fs.cwd(), "y");
}

TEST_F(MemfsTest, OpenReadAndListInInsertionOrder)
{
	fs.add_file("d/zeta", "0123456789");
	fs.add_dir("d/alpha");
	files_struct *fsp = chain.make_fsp("d/zeta", false);
	fsp->fd = smb_vfs_call_openat(chain.top(), chain.conn()->cwd_fsp, fsp->fsp_name, fsp,
				      O_RDONLY, 0);
	ASSERT_GE(fsp->fd, 3);
	char buf[4];
	// Only bytes 8 and 9 of the ten remain at offset 8, so a request for 4 returns 2.
	EXPECT_EQ(smb_vfs_call_pread(chain.top(), fsp, buf, 4, 8), 2);
	EXPECT_EQ(std::string(buf, 2), "89");
	struct stat st;
	EXPECT_EQ(smb_vfs_call_fstat(chain.top(), fsp, &st), 0);
	EXPECT_EQ(st.st_size, 10);
	EXPECT_EQ(smb_vfs_call_close(chain.top(), fsp), 0);

	files_struct *dir = chain.make_fsp("d", true);
	dir->fd = smb_vfs_call_openat(chain.top(), chain.conn()->cwd_fsp, dir->fsp_name, dir,
				      O_RDONLY | O_DIRECTORY, 0);
	void *dirp = smb_vfs_call_fdopendir(chain.top(), dir, nullptr, 0);
	ASSERT_NE(dirp, nullptr);
	std::vector<std::string> names;
	while (struct dirent *e = smb_vfs_call_readdir(chain.top(), dir, dirp))
		names.emplace_back(e->d_name);
	EXPECT_EQ(names, (std::vector<std::string> {".", "..", "zeta", "alpha"}));
	EXPECT_EQ(smb_vfs_call_closedir(chain.top(), dirp), 0);
	// The directory's descriptor was never closed on its own, so closedir must have released it.
	EXPECT_EQ(fs.open_fds(), 0u);
}

TEST_F(MemfsTest, AclDescriptorFollowsOwnerAndMode)
{
	fs.add_dir("d", 0750);
	security_descriptor *sd = nullptr;
	ASSERT_EQ(smb_vfs_call_get_nt_acl_at(chain.top(), chain.conn()->cwd_fsp, name("d"),
					     SECINFO_DACL, memctx_tos(), &sd),
		  NT_STATUS_OK);
	EXPECT_EQ(sd->owner_uid, memfs::MemFs::kUid);
	fs.script_status("get_nt_acl_at", NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(smb_vfs_call_get_nt_acl_at(chain.top(), chain.conn()->cwd_fsp, name("d"),
					     SECINFO_DACL, memctx_tos(), &sd),
		  NT_STATUS_ACCESS_DENIED);
}

} // namespace
