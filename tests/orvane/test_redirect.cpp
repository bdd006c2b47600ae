// The twelve redirected reads: a stamped record goes to the next layer with
// the path inside the matching snapshot; an unstamped one goes on as it came.
#include <fcntl.h>

#include <cstring>
#include <functional>

#include "redirect_fixture.hpp"

namespace orvane_redirect_test {
namespace {

// What a wrapper reported. failed: its result is the operation's failure
// value (for get_nt_acl_at: a status other than success). status holds the
// NTSTATUS of get_nt_acl_at, value the others' result.
struct Outcome {
	bool failed;
	int err; // errno right after the call
	uint64_t value;
	NTSTATUS status;
};

enum class Road { Swap, Copy, Fresh };

struct Wrapper {
	const char *name;
	const char *op;         // the next layer's operation
	Road road;
	bool dir_only;          // searches only the directory's own snapshot directory
	const char *target;     // a live path with a previous version at kSnapSecs
	const char *converted;  // where the stamped target is redirected
	// Calls the wrapper on handle with rec; results are made on ctx.
	std::function<Outcome(vfs_handle_struct *handle, smb_filename *rec, MEM_CTX *ctx)> call;
};

void PrintTo(const Wrapper &w, std::ostream *os) { *os << w.name; }

Outcome int_outcome(long long r) { return {r == -1, errno, static_cast<uint64_t>(r), 0}; }

// Undoes what a successful call changed in memfs, keeping the clean-up
// call out of the call log and errno as the wrapper left it.
void undo(vfs_handle_struct *h, const Outcome &o, const std::function<void()> &cleanup)
{
	cleanup();
	while (h->next != nullptr)
		h = h->next;
	memfs::of(h).log().pop_back();
	errno = o.err;
}

// A successful open is closed again.
Outcome open_and_close(vfs_handle_struct *h, smb_filename *rec, int flags)
{
	files_struct fsp {};
	fsp.conn = h->conn;
	fsp.fsp_name = rec;
	fsp.fd = -1;
	int fd = orvane_gmt_openat(h, h->conn->cwd_fsp, rec, &fsp, flags, 0);
	Outcome o = int_outcome(fd);
	if (fd >= 0) {
		fsp.fd = fd;
		undo(h, o, [&] { smb_vfs_call_close(h->next, &fsp); });
	}
	return o;
}

// chdir moves memfs's current directory: go back to the root afterwards.
Outcome chdir_and_back(vfs_handle_struct *h, smb_filename *rec)
{
	int r = orvane_gmt_chdir(h, rec);
	Outcome o = int_outcome(r);
	if (r == 0) {
		smb_filename root {};
		root.base_name = h->conn->connectpath;
		undo(h, o, [&] { smb_vfs_call_chdir(h->next, &root); });
	}
	return o;
}

const Wrapper kWrappers[] = {
	{"stat", "stat", Road::Swap, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) { return int_outcome(orvane_gmt_stat(h, rec)); }},
	{"lstat", "lstat", Road::Swap, false, "a/b/l", "a/b/.snap/s1/l",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) { return int_outcome(orvane_gmt_lstat(h, rec)); }},
	{"openat", "openat", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) { return open_and_close(h, rec, O_RDONLY); }},
	{"readlinkat", "readlinkat", Road::Copy, false, "a/b/l", "a/b/.snap/s1/l",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) {
		 char buf[64];
		 return int_outcome(orvane_gmt_readlinkat(h, h->conn->cwd_fsp, rec, buf, sizeof(buf)));
	 }},
	{"realpath", "realpath", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *ctx) {
		 smb_filename *r = orvane_gmt_realpath(h, ctx, rec);
		 return Outcome {r == nullptr, errno, reinterpret_cast<uintptr_t>(r), 0};
	 }},
	{"get_nt_acl_at", "get_nt_acl_at", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *ctx) {
		 security_descriptor *sd = nullptr;
		 NTSTATUS st = orvane_gmt_get_nt_acl_at(h, h->conn->cwd_fsp, rec,
							SECINFO_OWNER | SECINFO_DACL, ctx, &sd);
		 return Outcome {!NT_STATUS_IS_OK(st), errno, 0, st};
	 }},
	{"getxattr", "getxattr", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) {
		 char buf[64];
		 return int_outcome(orvane_gmt_getxattr(h, rec, "user.x", buf, sizeof(buf)));
	 }},
	{"listxattr", "listxattr", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) {
		 char buf[256];
		 return int_outcome(orvane_gmt_listxattr(h, rec, buf, sizeof(buf)));
	 }},
	{"disk_free", "disk_free", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) {
		 uint64_t bsize = 0, dfree = 0, dsize = 0;
		 uint64_t r = orvane_gmt_disk_free(h, rec, &bsize, &dfree, &dsize);
		 return Outcome {r == UINT64_MAX, errno, r, 0};
	 }},
	{"get_quota", "get_quota", Road::Copy, false, "a/b/f", "a/b/.snap/s1/f",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) {
		 SMB_DISK_QUOTA dq {};
		 unid_t id {};
		 id.uid = memfs::MemFs::kUid;
		 return int_outcome(orvane_gmt_get_quota(h, rec, SMB_USER_QUOTA_TYPE, id, &dq));
	 }},
	{"chdir", "chdir", Road::Copy, true, "a/b", "a/b/.snap/s1",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *) { return chdir_and_back(h, rec); }},
	{"get_real_filename", "get_real_filename", Road::Fresh, true, "a/b", "a/b/.snap/s1",
	 [](vfs_handle_struct *h, smb_filename *rec, MEM_CTX *ctx) {
		 char *found = nullptr;
		 return int_outcome(orvane_gmt_get_real_filename(h, rec, "F", ctx, &found));
	 }},
};

// A previous version of a/b at kSnapSecs: a/b/.snap/s1 holds f and l as
// they were; the live a/b holds other contents.
void build_tree(memfs::MemFs &fs)
{
	fs.add_file("a/b/f", "live contents");
	fs.add_symlink("a/b/l", "f");
	fs.set_xattr("a/b/f", "user.x", "live");
	fs.add_snapshot("a/b", "s0", kBtimeEarlier);
	fs.add_snapshot("a/b", "s1", kBtime);
	fs.add_file("a/b/.snap/s1/f", "old");
	fs.add_symlink("a/b/.snap/s1/l", "f");
	fs.set_xattr("a/b/.snap/s1/f", "user.x", "old");
}

// A path record owned by the test.
struct Record {
	std::string name;
	smb_filename rec {};
	Record(std::string n, NTTIME twrp) : name(std::move(n))
	{
		rec.base_name = name.data();
		rec.twrp = twrp;
	}
};

class RedirectTest : public OrvaneChainTest, public ::testing::WithParamInterface<Wrapper> {
protected:
	void SetUp() override { build_tree(fs()); }

	const Wrapper &w() const { return GetParam(); }

	// The calls of the wrapper's operation that the wrapper itself made.
	// Those of the conversion (stat, the listing's openat, the access
	// check's get_nt_acl_at, the birth-time getxattr) carry no stamp.
	std::vector<memfs::Call> handed_on(const smb_filename *rec)
	{
		std::vector<memfs::Call> out;
		for (const memfs::Call &c : chain_.fs().calls(w().op)) {
			if (c.record() == rec || c.twrp() != 0 || w().road == Road::Fresh)
				out.push_back(c);
		}
		return out;
	}

	// The wrapper on rec; what it returned is released before the outcome is.
	Outcome call(smb_filename *rec)
	{
		fs().clear_calls();
		MEM_CTX *ctx = memctx_new(nullptr);
		Outcome o = w().call(handle(), rec, ctx);
		memctx_free(ctx);
		errno = o.err;
		return o;
	}

	// The wrapper failed on its own with err, in its result type's form.
	void expect_own_failure(const Outcome &o, int err, int errno_before)
	{
		EXPECT_TRUE(o.failed);
		if (std::string_view(w().name) == "get_nt_acl_at") {
			EXPECT_EQ(o.status, map_nt_error_from_unix(err));
			EXPECT_EQ(o.err, errno_before) << "get_nt_acl_at left errno alone";
		} else {
			EXPECT_EQ(o.err, err) << std::strerror(o.err);
		}
	}
};

constexpr int kErrnoSentinel = EALREADY;

TEST_P(RedirectTest, UnstampedRecordGoesOnAsItCameWhateverItsLength)
{
	Record r(std::string(5000, 'x'), 0);
	call(&r.rec);
	auto calls = handed_on(&r.rec);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].record(), &r.rec);
	EXPECT_EQ(calls[0].base_name(), r.name);
	// No conversion ran: the next layer saw nothing else.
	EXPECT_EQ(fs().calls().size(), 1u);
}

TEST_P(RedirectTest, StampConvertingToZeroGoesOnAsItCame)
{
	Record r(w().target, kPreEpochStamp);
	Outcome o = call(&r.rec);
	EXPECT_FALSE(o.failed);
	auto calls = handed_on(&r.rec);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].record(), &r.rec);
	EXPECT_EQ(calls[0].base_name(), w().target);
	EXPECT_EQ(calls[0].twrp(), kPreEpochStamp);
	EXPECT_EQ(fs().calls().size(), 1u);
}

TEST_P(RedirectTest, StampedNameOver4096IsTooLongEvenWhenItsStampGivesZero)
{
	for (NTTIME twrp : {stamp(), kPreEpochStamp}) {
		Record r(path_of_length(4097), twrp);
		errno = kErrnoSentinel;
		Outcome o = call(&r.rec);
		expect_own_failure(o, ENAMETOOLONG, kErrnoSentinel);
		EXPECT_TRUE(fs().calls().empty()) << "twrp " << twrp;
	}
}

TEST_P(RedirectTest, StampedNameOf4096IsConverted)
{
	Record r("d/" + std::string(4094, 'x'), stamp());
	errno = kErrnoSentinel;
	Outcome o = call(&r.rec);
	// name + "/.snap" no longer fits; the parent road looks for d/.snap.
	expect_own_failure(o, w().dir_only ? EINVAL : ENOENT, kErrnoSentinel);
	if (!w().dir_only) {
		EXPECT_EQ(fs().calls("stat").at(0).base_name(), "d/.snap");
	}
}

TEST_P(RedirectTest, ConversionErrorBecomesTheErrorAndTheNextLayerIsNotCalled)
{
	Record r(w().target, stamp(kSnapSecs + 3600));
	errno = kErrnoSentinel;
	Outcome o = call(&r.rec);
	expect_own_failure(o, ENOENT, kErrnoSentinel);
	EXPECT_TRUE(handed_on(&r.rec).empty());
}

TEST_P(RedirectTest, StampedRecordGoesToThePathInsideTheSnapshot)
{
	Record r(w().target, stamp());
	Outcome o = call(&r.rec);
	EXPECT_FALSE(o.failed) << std::strerror(o.err);
	auto calls = handed_on(&r.rec);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].base_name(), w().converted);
	switch (w().road) {
	case Road::Swap:
		EXPECT_EQ(calls[0].record(), &r.rec);
		EXPECT_EQ(calls[0].twrp(), stamp());
		break;
	case Road::Copy:
		EXPECT_NE(calls[0].record(), &r.rec);
		EXPECT_EQ(calls[0].twrp(), stamp()) << "the copy keeps the caller's members";
		break;
	case Road::Fresh:
		EXPECT_NE(calls[0].record(), &r.rec);
		EXPECT_EQ(calls[0].twrp(), 0u);
		EXPECT_EQ(calls[0].paths[0].flags, 0u);
		break;
	}
	// The caller's record is as it came.
	EXPECT_EQ(r.rec.base_name, r.name.data());
	EXPECT_EQ(r.name, w().target);
	EXPECT_EQ(r.rec.twrp, stamp());
}

TEST_P(RedirectTest, NextLayerFailureComesBackWithItsErrno)
{
	fs().fail(w().op, EACCES, memfs::When::always(), w().converted);
	Record r(w().target, stamp());
	Outcome o = call(&r.rec);
	EXPECT_TRUE(o.failed);
	if (std::string_view(w().name) == "get_nt_acl_at")
		EXPECT_EQ(o.status, map_nt_error_from_unix(EACCES));
	else
		EXPECT_EQ(o.err, EACCES) << std::strerror(o.err);
	EXPECT_EQ(handed_on(&r.rec).size(), 1u);
	EXPECT_EQ(r.rec.base_name, r.name.data());
}

// Each allocation failing in turn: the wrapper either succeeds or fails
// with an error, and never leaves an allocation behind.
TEST_P(RedirectTest, EachAllocationFailingInTurnLeavesNothingBehind)
{
	Record r(w().target, stamp());
	bool saw_own_enomem = false;
	for (unsigned long n = 1;; n++) {
		size_t live = memctx_live_count();
		fs().clear_calls();
		MEM_CTX *ctx = memctx_new(nullptr);
		memctx_fail_nth(n);
		Outcome o = w().call(handle(), &r.rec, ctx);
		bool fired = memctx_fault_fired();
		memctx_fail_nth(0);
		memctx_free(ctx);
		EXPECT_EQ(memctx_live_count(), live) << "allocation " << n;
		EXPECT_EQ(r.rec.base_name, r.name.data());
		if (!fired) {
			EXPECT_FALSE(o.failed) << std::strerror(o.err);
			break;
		}
		bool next_called = !handed_on(&r.rec).empty();
		if (o.failed && !next_called) {
			// Out of memory, or a listing cut short by it.
			if (std::string_view(w().name) == "get_nt_acl_at") {
				EXPECT_TRUE(o.status == NT_STATUS_NO_MEMORY ||
					    o.status == map_nt_error_from_unix(ENOENT))
					<< "allocation " << n << ": " << nt_errstr(o.status);
				saw_own_enomem |= o.status == NT_STATUS_NO_MEMORY;
			} else {
				EXPECT_TRUE(o.err == ENOMEM || o.err == ENOENT)
					<< "allocation " << n << ": " << std::strerror(o.err);
				saw_own_enomem |= o.err == ENOMEM;
			}
		}
		ASSERT_LT(n, 1000u);
	}
	// Every wrapper allocates in its conversion; the copying ones also for the copy.
	EXPECT_TRUE(saw_own_enomem);
}

INSTANTIATE_TEST_SUITE_P(Orvane, RedirectTest, ::testing::ValuesIn(kWrappers),
			 [](const auto &info) { return std::string(info.param.name); });

// Wrappers taken one by one.
class RedirectCaseTest : public OrvaneChainTest {
protected:
	void SetUp() override { build_tree(fs()); }
};

TEST_F(RedirectCaseTest, SwapKeepsTheNextLayersStatusAndRestoresTheName)
{
	Record f("a/b/f", stamp());
	ASSERT_EQ(orvane_gmt_stat(handle(), &f.rec), 0);
	EXPECT_EQ(f.rec.st.st_size, 3) << "the snapshot's f, not the live one";
	EXPECT_TRUE(S_ISREG(f.rec.st.st_mode));
	EXPECT_EQ(f.rec.base_name, f.name.data());
	EXPECT_EQ(f.rec.twrp, stamp());

	Record l("a/b/l", stamp());
	ASSERT_EQ(orvane_gmt_lstat(handle(), &l.rec), 0);
	EXPECT_TRUE(S_ISLNK(l.rec.st.st_mode));
	EXPECT_EQ(l.rec.base_name, l.name.data());

	fs().fail("stat", EIO, memfs::When::always(), "a/b/.snap/s1/f");
	Record g("a/b/f", stamp());
	EXPECT_EQ(orvane_gmt_stat(handle(), &g.rec), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(g.rec.base_name, g.name.data());
	EXPECT_EQ(g.name, "a/b/f");
}

TEST_F(RedirectCaseTest, DiskFreeComesBackAtFullWidth)
{
	const uint64_t dfree = (1ull << 33) + 7, dsize = (1ull << 40) + 1;
	fs().set_disk_free(512, dfree, dsize);
	Record r("a/b/f", stamp());
	uint64_t bsize = 0, got_free = 0, got_size = 0;
	EXPECT_EQ(orvane_gmt_disk_free(handle(), &r.rec, &bsize, &got_free, &got_size), dfree);
	EXPECT_EQ(bsize, 512u);
	EXPECT_EQ(got_free, dfree);
	EXPECT_EQ(got_size, dsize);
}

TEST_F(RedirectCaseTest, AttributeSizesComeBackAtFullWidth)
{
	const long long big = (1ll << 33) + 3;
	fs().script("getxattr", big, 0, memfs::When::always(), "a/b/.snap/s1/f");
	fs().script("listxattr", big, 0, memfs::When::always(), "a/b/.snap/s1/f");
	Record r("a/b/f", stamp());
	char buf[8];
	EXPECT_EQ(orvane_gmt_getxattr(handle(), &r.rec, "user.x", buf, sizeof(buf)), big);
	EXPECT_EQ(orvane_gmt_listxattr(handle(), &r.rec, buf, sizeof(buf)), big);
}

TEST_F(RedirectCaseTest, ReadsComeFromTheSnapshot)
{
	Record r("a/b/f", stamp());
	char value[16] = {};
	ASSERT_EQ(orvane_gmt_getxattr(handle(), &r.rec, "user.x", value, sizeof(value)), 3);
	EXPECT_STREQ(value, "old");

	Record l("a/b/l", stamp());
	char target[16] = {};
	ASSERT_EQ(orvane_gmt_readlinkat(handle(), conn()->cwd_fsp, &l.rec, target, sizeof(target)), 1);
	EXPECT_EQ(target[0], 'f');
}

TEST_F(RedirectCaseTest, OpenIsRedirectedWhateverItsFlags)
{
	fs().script("openat", 42, 0, memfs::When::always(), "a/b/.snap/s1/f");
	const int flags = O_WRONLY | O_CREAT | O_TRUNC;
	Record r("a/b/f", stamp());
	files_struct fsp {};
	fsp.fd = -1;
	EXPECT_EQ(orvane_gmt_openat(handle(), conn()->cwd_fsp, &r.rec, &fsp, flags, 0600), 42);
	auto opens = fs().calls("openat");
	ASSERT_FALSE(opens.empty());
	const memfs::Call &last = opens.back();
	EXPECT_EQ(last.base_name(), "a/b/.snap/s1/f");
	EXPECT_EQ(last.args.at("flags"), std::to_string(flags));
	EXPECT_EQ(last.args.at("mode"), "0600");
	EXPECT_EQ(last.args.at("fsp"), memfs::ptr_text(&fsp));
	EXPECT_EQ(last.args.at("dirfsp"), memfs::ptr_text(conn()->cwd_fsp));
}

TEST_F(RedirectCaseTest, RealpathReturnsTheNextLayersRecordOnTheCallersContext)
{
	fs().add_dir("a/b/.snap/s1/sub");
	MEM_CTX *ctx = memctx_new(nullptr);
	Record r("a/b/sub", stamp());
	smb_filename *got = orvane_gmt_realpath(handle(), ctx, &r.rec);
	ASSERT_NE(got, nullptr);
	EXPECT_STREQ(got->base_name, "/srv/a/a/b/.snap/s1/sub");
	EXPECT_EQ(memctx_parent(got), ctx);
	memctx_free(ctx);
}

TEST_F(RedirectCaseTest, GetRealFilenameSearchesTheSnapshotDirectory)
{
	MEM_CTX *ctx = memctx_new(nullptr);
	Record r("a/b", stamp());
	char *found = nullptr;
	ASSERT_EQ(orvane_gmt_get_real_filename(handle(), &r.rec, "F", ctx, &found), 0);
	EXPECT_STREQ(found, "f");
	memctx_free(ctx);
}

TEST_F(RedirectCaseTest, ChdirGoesIntoTheSnapshotOfTheDirectoryItself)
{
	Record r("a/b", stamp());
	ASSERT_EQ(orvane_gmt_chdir(handle(), &r.rec), 0);
	EXPECT_EQ(fs().cwd(), "a/b/.snap/s1");
}

// A directory removed from the live tree is still in its parent's
// snapshot: stat reaches it through the parent, chdir only looks at the
// directory's own snapshot directory and fails.
TEST_F(RedirectCaseTest, ChdirIntoARemovedDirectoryFailsWhileStatSucceeds)
{
	fs().add_snapshot("a", "p1", kBtime);
	fs().add_dir("a/.snap/p1/gone");

	Record c("a/gone", stamp());
	EXPECT_EQ(orvane_gmt_chdir(handle(), &c.rec), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(fs().count("chdir"), 0u);

	Record s("a/gone", stamp());
	ASSERT_EQ(orvane_gmt_stat(handle(), &s.rec), 0);
	EXPECT_TRUE(S_ISDIR(s.rec.st.st_mode));
	EXPECT_EQ(fs().calls("stat").back().base_name(), "a/.snap/p1/gone");
}

TEST_F(RedirectCaseTest, AclQueryReturnsTheNextLayersStatus)
{
	fs().script_status("get_nt_acl_at", NT_STATUS_MEDIA_WRITE_PROTECTED, memfs::When::always(),
			   "a/b/.snap/s1/f");
	Record r("a/b/f", stamp());
	security_descriptor *sd = nullptr;
	EXPECT_EQ(orvane_gmt_get_nt_acl_at(handle(), conn()->cwd_fsp, &r.rec, SECINFO_DACL,
					   memctx_tos(), &sd),
		  NT_STATUS_MEDIA_WRITE_PROTECTED);
}

using RedirectDeathTest = RedirectCaseTest;

TEST_F(RedirectDeathTest, AclQueryOutsideTheCurrentDirectoryEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	files_struct other {};
	other.conn = conn();
	for (NTTIME twrp : {NTTIME {0}, stamp()}) {
		Record r("a/b/f", twrp);
		security_descriptor *sd = nullptr;
		EXPECT_DEATH(orvane_gmt_get_nt_acl_at(handle(), &other, &r.rec, SECINFO_DACL,
						      memctx_tos(), &sd),
			     "assert failed: dirfsp == handle->conn->cwd_fsp");
	}
}

// A layer between orvane and memfs. Armed, it makes the release of every
// stamped record it is handed clobber errno, and after a successful call it
// leaves errno at kNextErrno, as a next layer may. It also keeps a copy of
// the record that get_real_filename hands on.
constexpr int kNextErrno = EINPROGRESS;

struct Probe {
	bool armed = false;
	int success_errno = kNextErrno; // what a successful call leaves in errno
	bool saw_real_filename = false;
	smb_filename real_filename {};
};
Probe g_probe;

int clobber_errno(void *)
{
	errno = EBADF;
	return 0;
}

void arm(const smb_filename *f)
{
	if (g_probe.armed && f->twrp != 0)
		memctx_set_destructor(const_cast<smb_filename *>(f), clobber_errno);
}

template <typename T> T after(T result, bool ok)
{
	if (g_probe.armed && ok)
		errno = g_probe.success_errno;
	return result;
}

vfs_fn_pointers make_probe_fns()
{
	vfs_fn_pointers t {};
	t.openat_fn = [](vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *f,
			 files_struct *fsp, int flags, mode_t mode) {
		arm(f);
		int r = smb_vfs_call_openat(h->next, dirfsp, f, fsp, flags, mode);
		return after(r, r >= 0);
	};
	t.readlinkat_fn = [](vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *f,
			     char *buf, size_t n) {
		arm(f);
		int r = smb_vfs_call_readlinkat(h->next, dirfsp, f, buf, n);
		return after(r, r >= 0);
	};
	t.realpath_fn = [](vfs_handle_struct *h, MEM_CTX *ctx, const smb_filename *f) {
		arm(f);
		smb_filename *r = smb_vfs_call_realpath(h->next, ctx, f);
		return after(r, r != nullptr);
	};
	t.get_nt_acl_at_fn = [](vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *f,
				uint32_t info, MEM_CTX *ctx, security_descriptor **sd) {
		arm(f);
		NTSTATUS r = smb_vfs_call_get_nt_acl_at(h->next, dirfsp, f, info, ctx, sd);
		return after(r, NT_STATUS_IS_OK(r));
	};
	t.getxattr_fn = [](vfs_handle_struct *h, const smb_filename *f, const char *name, void *v,
			   size_t n) {
		arm(f);
		ssize_t r = smb_vfs_call_getxattr(h->next, f, name, v, n);
		return after(r, r >= 0);
	};
	t.listxattr_fn = [](vfs_handle_struct *h, const smb_filename *f, char *list, size_t n) {
		arm(f);
		ssize_t r = smb_vfs_call_listxattr(h->next, f, list, n);
		return after(r, r >= 0);
	};
	t.disk_free_fn = [](vfs_handle_struct *h, const smb_filename *f, uint64_t *b, uint64_t *fr,
			    uint64_t *sz) {
		arm(f);
		uint64_t r = smb_vfs_call_disk_free(h->next, f, b, fr, sz);
		return after(r, r != UINT64_MAX);
	};
	t.get_quota_fn = [](vfs_handle_struct *h, const smb_filename *f, SMB_QUOTA_TYPE q, unid_t id,
			    SMB_DISK_QUOTA *dq) {
		arm(f);
		int r = smb_vfs_call_get_quota(h->next, f, q, id, dq);
		return after(r, r == 0);
	};
	t.chdir_fn = [](vfs_handle_struct *h, const smb_filename *f) {
		arm(f);
		int r = smb_vfs_call_chdir(h->next, f);
		return after(r, r == 0);
	};
	t.get_real_filename_fn = [](vfs_handle_struct *h, const smb_filename *path, const char *name,
				    MEM_CTX *ctx, char **found) {
		g_probe.saw_real_filename = true;
		g_probe.real_filename = *path;
		return smb_vfs_call_get_real_filename(h->next, path, name, ctx, found);
	};
	return t;
}

const vfs_fn_pointers kProbeFns = make_probe_fns();

// orvane, the probe, memfs.
class ProbedTest : public RedirectTest {
protected:
	void SetUp() override
	{
		RedirectTest::SetUp();
		probe_.conn = conn();
		probe_.fns = &kProbeFns;
		probe_.param = "probe";
		probe_.next = chain_.next();
		probe_.prev = handle();
		handle()->next = &probe_;
		g_probe = Probe {};
	}
	void TearDown() override
	{
		handle()->next = chain_.next();
		g_probe = Probe {};
	}
	vfs_handle_struct probe_ {};
};

class ScratchCopyTest : public ProbedTest {};

// The release of the scratch copy must not change what the caller sees.
TEST_P(ScratchCopyTest, NextLayersErrnoSurvivesTheRelease)
{
	g_probe.armed = true;
	Record r(w().target, stamp());

	fs().fail(w().op, EACCES, memfs::When::always(), w().converted);
	Outcome failed = call(&r.rec);
	EXPECT_TRUE(failed.failed);
	EXPECT_EQ(failed.err, EACCES) << std::strerror(failed.err);

	fs().clear_rules();
	Outcome ok = call(&r.rec);
	EXPECT_FALSE(ok.failed) << std::strerror(ok.err);
	// openat keeps errno only for a failed open.
	if (std::string_view(w().name) != "openat") {
		EXPECT_EQ(ok.err, kNextErrno) << std::strerror(ok.err);
	}
}

// openat puts the next layer's errno back after releasing its scratch copy
// only when there is one: a failed open that set none leaves errno as the
// release left it, not 0.
class OpenErrnoTest : public ProbedTest {};

TEST_P(OpenErrnoTest, SavedErrnoIsPutBackOnlyWhenItIsNotZero)
{
	g_probe.armed = true;
	g_probe.success_errno = 0; // so that the failing open leaves errno at 0
	Record r(w().target, stamp());

	errno = 0;
	fs().fail(w().op, 0, memfs::When::always(), w().converted);
	Outcome quiet = call(&r.rec);
	EXPECT_TRUE(quiet.failed);
	EXPECT_EQ(quiet.err, EBADF) << "a zero errno was put back: " << std::strerror(quiet.err);

	fs().clear_rules();
	fs().fail(w().op, ENOSPC, memfs::When::always(), w().converted);
	Outcome said = call(&r.rec);
	EXPECT_TRUE(said.failed);
	EXPECT_EQ(said.err, ENOSPC) << std::strerror(said.err);
}

INSTANTIATE_TEST_SUITE_P(Orvane, OpenErrnoTest,
			 ::testing::ValuesIn([] {
				 std::vector<Wrapper> out;
				 for (const Wrapper &w : kWrappers)
					 if (std::string_view(w.name) == "openat")
						 out.push_back(w);
				 return out;
			 }()),
			 [](const auto &info) { return std::string(info.param.name); });

std::vector<Wrapper> copying_wrappers()
{
	std::vector<Wrapper> out;
	for (const Wrapper &w : kWrappers)
		if (w.road == Road::Copy)
			out.push_back(w);
	return out;
}

INSTANTIATE_TEST_SUITE_P(Orvane, ScratchCopyTest, ::testing::ValuesIn(copying_wrappers()),
			 [](const auto &info) { return std::string(info.param.name); });

class FreshRecordTest : public ProbedTest {};

TEST_F(FreshRecordTest, GetRealFilenameHandsOnARecordWithOnlyItsName)
{
	MEM_CTX *ctx = memctx_new(nullptr);
	Record r("a/b", stamp());
	r.rec.flags = SMB_FILENAME_POSIX_PATH;
	r.rec.st.st_size = 99;
	char *found = nullptr;
	ASSERT_EQ(orvane_gmt_get_real_filename(handle(), &r.rec, "F", ctx, &found), 0);
	memctx_free(ctx);

	ASSERT_TRUE(g_probe.saw_real_filename);
	const smb_filename &seen = g_probe.real_filename;
	EXPECT_NE(seen.base_name, r.rec.base_name);
	EXPECT_EQ(seen.stream_name, nullptr);
	EXPECT_EQ(seen.flags, 0u);
	EXPECT_EQ(seen.twrp, 0u);
	EXPECT_EQ(seen.fsp, nullptr);
	struct stat zero {};
	EXPECT_EQ(std::memcmp(&seen.st, &zero, sizeof(zero)), 0);
	EXPECT_EQ(fs().calls("get_real_filename").back().base_name(), "a/b/.snap/s1");
}

} // namespace
} // namespace orvane_redirect_test
