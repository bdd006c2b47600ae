// The module's frame: registration, which operations enter the module, the
// common timewarp prologue and the snapshot directory option.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdio>
#include <map>
#include <set>

#include <kolvar/config.hpp>

#include "module_fixture.hpp"

namespace orvane_unit {
namespace {

// If the name is already taken when the test starts, the first block is skipped and only the
// collision is checked, so the test holds either way.
TEST(OrvaneRegistration, RegistersItsTableAndHandsBackTheHostsStatus)
{
	// Only the first registration in a process can succeed; under ctest
	// every test runs in a process of its own.
	if (smb_vfs_find_backend("orvane") == nullptr) {
		EXPECT_EQ(kolvar_init_module(nullptr), NT_STATUS_OK);
		EXPECT_EQ(smb_vfs_find_backend("orvane"), &orvane_fns);
	}
	// The host refuses the name a second time; that status comes back as it is.
	EXPECT_EQ(kolvar_init_module(nullptr), NT_STATUS_OBJECT_NAME_COLLISION);
}

TEST(OrvaneRegistration, SharedObjectExportsOnlyTheEntryPoint)
{
	// -D lists the dynamic symbols and --defined-only drops the imports, leaving what the shared
	// object offers to others.
	std::string cmd = std::string("nm -D --defined-only ") + ORVANE_SO_PATH;
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::vector<std::string> symbols;
	char line[512];
	while (fgets(line, sizeof(line), p)) {
		char addr[64], type[8], sym[400];
		// Each width is one less than its array, leaving room for the NUL. Lines without all three
		// fields are skipped.
		if (sscanf(line, "%63s %7s %399s", addr, type, sym) == 3)
			symbols.emplace_back(sym);
	}
	// Checked before the symbols, so that a failing nm is reported as such and not as a wrong
	// export list.
	ASSERT_EQ(pclose(p), 0) << cmd;
	EXPECT_EQ(symbols, std::vector<std::string> {"kolvar_init_module"});
}

using FnPtr = void (*)();

// Gives functions of different signatures one common type, so they can share a map and be
// compared. The results are only compared, never called. A null member stays null.
template <typename F> FnPtr fn(F *f)
{
	return reinterpret_cast<FnPtr>(f);
}

// Every member of the host's table, by name, as orvane_fns holds it.
std::map<std::string, FnPtr> table_members()
{
	std::map<std::string, FnPtr> m;
// Both macros turn a line of vfs_ops.def into one assignment; the line for stat becomes m["stat"]
// = fn(orvane_fns.stat_fn). An operation added to that list is therefore picked up here without an
// edit.
#define VFS_OP(ret, name, fail, params, args) m[#name] = fn(orvane_fns.name##_fn);
#define VFS_OP_CUSTOM(ret, name, params) m[#name] = fn(orvane_fns.name##_fn);
#include <kolvar/vfs_ops.def>
#undef VFS_OP
#undef VFS_OP_CUSTOM
	return m;
}

TEST(OrvaneTable, SetsExactlyItsTwentySixMembers)
{
	const std::map<std::string, FnPtr> expected = {
		{"disk_free", fn(orvane_gmt_disk_free)},
		{"get_quota", fn(orvane_gmt_get_quota)},
		{"get_shadow_copy_data", fn(orvane_get_shadow_copy_data)},
		{"mkdirat", fn(orvane_gmt_mkdirat)},
		{"openat", fn(orvane_gmt_openat)},
		{"renameat", fn(orvane_gmt_renameat)},
		{"stat", fn(orvane_gmt_stat)},
		{"lstat", fn(orvane_gmt_lstat)},
		{"unlinkat", fn(orvane_gmt_unlinkat)},
		{"chmod", fn(orvane_gmt_chmod)},
		{"chdir", fn(orvane_gmt_chdir)},
		{"ntimes", fn(orvane_gmt_ntimes)},
		{"symlinkat", fn(orvane_gmt_symlinkat)},
		{"readlinkat", fn(orvane_gmt_readlinkat)},
		{"linkat", fn(orvane_gmt_linkat)},
		{"mknodat", fn(orvane_gmt_mknodat)},
		{"realpath", fn(orvane_gmt_realpath)},
		{"chflags", fn(orvane_gmt_chflags)},
		{"get_real_filename", fn(orvane_gmt_get_real_filename)},
		{"get_nt_acl_at", fn(orvane_gmt_get_nt_acl_at)},
		{"getxattr", fn(orvane_gmt_getxattr)},
		{"getxattrat_send", fn(vfs_not_implemented_getxattrat_send)},
		{"getxattrat_recv", fn(vfs_not_implemented_getxattrat_recv)},
		{"listxattr", fn(orvane_gmt_listxattr)},
		{"removexattr", fn(orvane_gmt_removexattr)},
		{"setxattr", fn(orvane_gmt_setxattr)},
	};
	// A map silently drops a repeated key, so the size check catches a name entered twice above.
	ASSERT_EQ(expected.size(), 26u);
	std::map<std::string, FnPtr> set;
	size_t members = 0;
	for (const auto &[name, f] : table_members()) {
		members++;
		// Empty members are left out, so the comparison below fails both for a missing function
		// and for one set beyond the expected list.
		if (f != nullptr)
			set[name] = f;
	}
	EXPECT_EQ(set, expected);
	// Shows that the list really contained members the module leaves empty.
	EXPECT_GT(members, set.size());
	EXPECT_EQ(orvane_fns.connect_fn, nullptr);
	EXPECT_EQ(orvane_fns.disconnect_fn, nullptr);
}

class FrameTest : public ChainTest {};

// Operations on an open file have no member in the table: whatever the
// stamp of the file's name, they reach memfs straight from the host.
TEST_F(FrameTest, EmptyMembersNeverEnterTheModule)
{
	fs().add_file("f", "abc");
	for (NTTIME twrp : {NTTIME(0), kPreEpochStamp, stamp()}) {
		files_struct *fsp = scratch_.fsp(chain_, "f", false);
		// Opened below the module while the name still has no stamp, so the open itself is neither
		// redirected nor refused. The stamp is put on only afterwards.
		fsp->fd = smb_vfs_call_openat(chain_.next(), conn()->cwd_fsp, fsp->fsp_name, fsp,
					      O_RDWR, 0);
		ASSERT_GE(fsp->fd, 0);
		fsp->fsp_name->twrp = twrp;
		// Drops the openat from the log, so that the list of operations compared below starts at
		// fstat.
		fs().clear_calls();

		struct stat st;
		EXPECT_EQ(smb_vfs_call_fstat(handle(), fsp, &st), 0);
		EXPECT_EQ(st.st_size, 3);
		// Four bytes written at offset 3, right behind "abc", make seven: "abcxyz!". The read asks
		// for eight and gets seven, and the zeroed buffer supplies the closing NUL.
		EXPECT_EQ(smb_vfs_call_pwrite(handle(), fsp, "xyz!", 4, 3), 4);
		char buf[8] = {};
		EXPECT_EQ(smb_vfs_call_pread(handle(), fsp, buf, sizeof(buf), 0), 7);
		EXPECT_STREQ(buf, "abcxyz!");
		EXPECT_EQ(smb_vfs_call_close(handle(), fsp), 0);

		std::vector<std::string> ops;
		for (const memfs::Call &c : fs().calls()) {
			ops.push_back(c.op);
			EXPECT_EQ(c.twrp(), twrp) << c.op;
		}
		EXPECT_EQ(ops, (std::vector<std::string> {"fstat", "pwrite", "pread", "close"}));
		// The write left the file seven bytes long; the next round expects three again.
		fs().add_file("f", "abc");
	}
}

// memfs answers the asynchronous attribute read itself; with the module on
// top the request is answered as not implemented and never reaches it.
TEST_F(FrameTest, AsyncAttributeReadStopsAtTheModule)
{
	fs().add_file("f");
	fs().set_xattr("f", "user.k", "v");
	for (NTTIME twrp : {NTTIME(0), stamp()}) {
		smb_filename *f = scratch_.name("f", twrp);
		vfs_async_req *req = smb_vfs_call_getxattrat_send(handle(), scratch_.ctx(), conn()->cwd_fsp,
								  f, "user.k", 16);
		// The send half must still hand back a request; the refusal is delivered by the receive
		// half, in errno and in aio.error alike.
		ASSERT_NE(req, nullptr);
		vfs_aio_state aio {};
		uint8_t *value = nullptr;
		errno = 0;
		EXPECT_EQ(smb_vfs_call_getxattrat_recv(req, &aio, scratch_.ctx(), &value), -1);
		EXPECT_EQ(errno, ENOSYS);
		EXPECT_EQ(aio.error, ENOSYS);
		EXPECT_EQ(value, nullptr);
		memctx_free(req);
	}
	EXPECT_EQ(fs().count("getxattrat_send"), 0u);
	EXPECT_EQ(fs().count("getxattrat_recv"), 0u);

	// The same read without the module is answered by memfs.
	vfs_async_req *req = smb_vfs_call_getxattrat_send(chain_.next(), scratch_.ctx(),
							  conn()->cwd_fsp, scratch_.name("f"),
							  "user.k", 16);
	ASSERT_NE(req, nullptr);
	vfs_aio_state aio {};
	uint8_t *value = nullptr;
	EXPECT_EQ(smb_vfs_call_getxattrat_recv(req, &aio, scratch_.ctx(), &value), 1);
	// This control also shows that memfs does count under this name, so the zero counts above mean
	// something.
	EXPECT_EQ(fs().count("getxattrat_send"), 1u);
	memctx_free(value);
	memctx_free(req);
}

struct PrologueCase {
	const char *what;
	NTTIME twrp;
	size_t len;
	bool with_buffer;
	// Errors come back as a negative errno value; errno itself is not used.
	int ret;
	time_t timestamp; // -7: left as it was
	bool copied;
};

// The length limit applies to a stamped name that is to be copied: 4096 characters pass, 4097
// fail, even where the stamp would convert to 0. Without a buffer nothing is copied and length
// does not matter. NTTIME counts units of 100 ns, so adding 9999999 stays one unit short of the
// next second.
const PrologueCase kPrologueCases[] = {
	{"no stamp, 5000 characters", 0, 5000, true, 0, 0, false},
	{"no stamp, no buffer", 0, 10, false, 0, 0, false},
	{"stamp, 4096 characters fit", unix_to_nt_time(kSnapSecs), 4096, true, 0, kSnapSecs, true},
	{"stamp, 4097 characters", unix_to_nt_time(kSnapSecs), 4097, true, -ENAMETOOLONG, -7, false},
	{"pre-1970 stamp, 4097 characters", kPreEpochStamp, 4097, true, -ENAMETOOLONG, -7, false},
	{"pre-1970 stamp converts to 0", kPreEpochStamp, 12, true, 0, 0, true},
	{"stamp without buffer, any length", unix_to_nt_time(kSnapSecs), 5000, false, 0, kSnapSecs, false},
	{"sub-second stamp drops the fraction", unix_to_nt_time(kSnapSecs) + 9999999, 3, true, 0, kSnapSecs, true},
};

TEST(OrvanePrologue, CopiesTheNameAndConvertsTheStamp)
{
	for (const PrologueCase &c : kPrologueCases) {
		LeakCheck leaks;
		std::string base(c.len, 'p');
		smb_filename f {};
		f.base_name = base.data();
		f.twrp = c.twrp;
		std::vector<char> buf(ORVANE_PATH_BUF, '#');
		// No row converts to -7, so finding it afterwards proves that the timestamp was not
		// written.
		time_t ts = -7;
		errno = 1234;
		// The handle is null, so the prologue must do its work without one.
		int ret = orvane_gmt_strip_snapshot(nullptr, &f, &ts, c.with_buffer ? buf.data() : nullptr,
						    ORVANE_PATH_BUF);
		EXPECT_EQ(ret, c.ret) << c.what;
		EXPECT_EQ(ts, c.timestamp) << c.what;
		EXPECT_EQ(errno, 1234) << c.what;
		if (c.copied) {
			EXPECT_EQ(std::string(buf.data()), base) << c.what;
		} else if (c.ret == 0) {
			// Contents are checked only on success; after an error the buffer is left open.
			EXPECT_EQ(buf[0], '#') << c.what;
		}
		// The pointer is compared, not the text: the caller's record must keep its own name
		// buffer.
		EXPECT_EQ(f.base_name, base.data()) << c.what;
		EXPECT_EQ(f.twrp, c.twrp) << c.what;
	}
}

TEST_F(FrameTest, SnapshotDirectoryOptionIsReadAfreshPerShare)
{
	EXPECT_STREQ(orvane_snapdir(handle()), ".snap");
	chain_.set_option("ceph:snapdir", ".snapshots");
	EXPECT_STREQ(orvane_snapdir(handle()), ".snapshots");
	chain_.set_option("ceph:snapdir", "~snaps");
	EXPECT_STREQ(orvane_snapdir(handle()), "~snaps");

	// Without a connection record the global section (service -1) answers.
	kolvar::param::set(-1, "ceph:snapdir", ".global-snaps");
	// The share's own setting wins while the connection exists, even though the global one is now
	// set.
	EXPECT_STREQ(orvane_snapdir(handle()), "~snaps");
	chain_.drop_connection();
	EXPECT_STREQ(orvane_snapdir(handle()), ".global-snaps");
	// Besides bringing the default back, this removes a setting that does not belong to the
	// fixture's chain.
	kolvar::param::unset(-1, "ceph:snapdir");
	EXPECT_STREQ(orvane_snapdir(handle()), ".snap");
}

// No record, nor anything of its arguments, is made below the class's level.
TEST(OrvaneLogging, NothingBelowTheClassLevel)
{
	kolvar::log::Capture log;
	char parent[ORVANE_PATH_BUF];
	const char *trimmed = nullptr;
	{
		// These two calls would log at level 10, so 9 is the highest level that must stay silent.
		TraceLevel quiet(9);
		EXPECT_EQ(orvane_get_parent_path("/srv/a", "a/b", parent, sizeof(parent), &trimmed), 0);
		EXPECT_EQ(orvane_get_parent_path("/srv/a", "x", parent, sizeof(parent), &trimmed), 0);
	}
	EXPECT_TRUE(log.records().empty());
	{
		// At -1 even the level 0 error is suppressed, while the return value stays -EINVAL.
		TraceLevel off(-1);
		EXPECT_EQ(orvane_get_parent_path("/srv/a", "/", parent, sizeof(parent), &trimmed), -EINVAL);
	}
	EXPECT_TRUE(log.records().empty());
	{
		TraceLevel errors(0);
		EXPECT_EQ(orvane_get_parent_path("/srv/a", "/", parent, sizeof(parent), &trimmed), -EINVAL);
	}
	EXPECT_EQ(log.records().size(), 1u);
}

} // namespace
} // namespace orvane_unit
