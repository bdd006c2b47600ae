// Changes to a previous version are refused (EROFS, EXDEV for a rename out
// of one) without reaching the next layer; everything else is forwarded
// exactly as received, and the next layer's outcome comes back unchanged.
#include <fcntl.h>
#include <sys/xattr.h>

#include <functional>
#include <map>

#include "module_fixture.hpp"

namespace orvane_unit {
namespace {

// One instance of these values feeds both the wrapper call and the expectation built for it, so
// pointer arguments can be compared by identity with what memfs logged. The rows of kSinglePathOps
// leave dstfsp alone; only the two-record test passes it.
struct Args {
	files_struct *dirfsp;
	files_struct *dstfsp;
	smb_file_time *ft;
	const char *value;
};

using Expected = std::map<std::string, std::string>;

// op is the key under which memfs scripts, counts and logs the call, so it must be spelled as
// memfs spells it.
struct SinglePathOp {
	const char *op;
	std::function<int(vfs_handle_struct *, const smb_filename *, const Args &)> call;
	std::function<Expected(const Args &)> args; // what the next layer must see
};

// Arguments are distinctive and mostly non-zero, so one that is dropped or replaced on the way
// shows up. Expected modes are octal text with a leading zero, flags are decimal: 0x20u is looked
// up as "32".
const SinglePathOp kSinglePathOps[] = {
	{"unlinkat",
	 [](auto *h, auto *f, const Args &a) { return orvane_gmt_unlinkat(h, a.dirfsp, f, AT_REMOVEDIR); },
	 [](const Args &a) { return Expected {{"dirfsp", memfs::ptr_text(a.dirfsp)}, {"flags", std::to_string(AT_REMOVEDIR)}}; }},
	{"chmod", [](auto *h, auto *f, const Args &) { return orvane_gmt_chmod(h, f, 0640); },
	 [](const Args &) { return Expected {{"mode", "0640"}}; }},
	{"ntimes", [](auto *h, auto *f, const Args &a) { return orvane_gmt_ntimes(h, f, a.ft); },
	 [](const Args &a) { return Expected {{"ft", memfs::ptr_text(a.ft)}}; }},
	{"mknodat",
	 [](auto *h, auto *f, const Args &a) { return orvane_gmt_mknodat(h, a.dirfsp, f, S_IFIFO | 0600, 77); },
	 [](const Args &a) {
		 // S_IFIFO is octal 010000, so with 0600 the mode reads 010600; the file type bits have to
		 // arrive together with the permissions.
		 return Expected {{"dirfsp", memfs::ptr_text(a.dirfsp)}, {"mode", "010600"}, {"dev", "77"}};
	 }},
	{"mkdirat", [](auto *h, auto *f, const Args &a) { return orvane_gmt_mkdirat(h, a.dirfsp, f, 0750); },
	 [](const Args &a) { return Expected {{"dirfsp", memfs::ptr_text(a.dirfsp)}, {"mode", "0750"}}; }},
	{"chflags", [](auto *h, auto *f, const Args &) { return orvane_gmt_chflags(h, f, 0x20u); },
	 [](const Args &) { return Expected {{"flags", "32"}}; }},
	{"removexattr", [](auto *h, auto *f, const Args &) { return orvane_gmt_removexattr(h, f, "user.k"); },
	 [](const Args &) { return Expected {{"name", "user.k"}}; }},
	{"setxattr",
	 [](auto *h, auto *f, const Args &a) { return orvane_gmt_setxattr(h, f, "user.k", a.value, 3, XATTR_CREATE); },
	 [](const Args &) {
		 // The value holds a NUL in the middle. The explicit length 3 keeps the "w", which a
		 // string built from the bare literal would lose.
		 return Expected {{"name", "user.k"}, {"value", std::string("v\0w", 3)}, {"size", "3"}, {"flags", std::to_string(XATTR_CREATE)}};
	 }},
};

class GuardTest : public ChainTest {
protected:
	GuardTest()
	{
		// Two different directory records, so that a swapped source and destination would show in
		// the logged pointers.
		args_.dirfsp = scratch_.fsp(chain_, "d", true);
		args_.dstfsp = scratch_.fsp(chain_, "e", true);
		args_.ft = &ft_;
		args_.value = value_;
	}

	smb_filename *name(const std::string &base, NTTIME twrp)
	{
		return scratch_.name(base, twrp);
	}

	// The next layer saw exactly one call of op, on these records, with these arguments.
	void expect_forwarded(const char *op, std::vector<const smb_filename *> records,
			      const Expected &expected)
	{
		// A failed ASSERT here returns from this helper only; the calling test carries on with its
		// next case. The count must be checked before calls[0] is read.
		auto calls = fs().calls(op);
		ASSERT_EQ(calls.size(), 1u) << op;
		const memfs::Call &c = calls[0];
		ASSERT_EQ(c.paths.size(), records.size()) << op;
		for (size_t i = 0; i < records.size(); i++) {
			// Comparing the pointer shows that the caller's own record was passed and not an equal
			// copy. Name and stamp are compared too, because a wrapper could alter the record for
			// the length of the call.
			EXPECT_EQ(c.paths[i].record, records[i]) << op;
			EXPECT_EQ(c.paths[i].base_name, records[i]->base_name) << op;
			EXPECT_EQ(c.paths[i].twrp, records[i]->twrp) << op;
		}
		// Only the arguments listed in expected are compared. A key that memfs did not log makes
		// at() throw, which fails the test.
		for (const auto &[k, v] : expected)
			EXPECT_EQ(c.args.at(k), v) << op << " " << k;
	}

	Args args_ {};
	smb_file_time ft_ {};
	// The wrapper is told a size of 3, so the last NUL lies outside the value.
	const char value_[4] = {'v', '\0', 'w', '\0'};
};

// Stamps that stand for no snapshot: none, and one before 1970.
const NTTIME kLiveStamps[] = {0, kPreEpochStamp};

TEST_F(GuardTest, SinglePathChangeOfPreviousVersionIsReadOnly)
{
	for (const SinglePathOp &op : kSinglePathOps) {
		// The length of the name plays no part: no copy is made.
		for (size_t len : {1u, 4097u, 5000u}) {
			// 4097 and 5000 exceed the 4096 characters that the common prologue can copy from a
			// stamped name. Getting EROFS and not ENAMETOOLONG shows that the refusal comes
			// without that copy.
			smb_filename *f = name(std::string(len, 'n'), stamp());
			// Cleared each time, or the EROFS of the previous round could satisfy the check.
			errno = 0;
			EXPECT_EQ(op.call(handle(), f, args_), -1) << op.op << " len " << len;
			EXPECT_EQ(errno, EROFS) << op.op << " len " << len;
		}
		EXPECT_EQ(fs().count(op.op), 0u) << op.op;
	}
	// Also catches a call that reached memfs under some other operation's name.
	EXPECT_TRUE(fs().calls().empty());
	EXPECT_TRUE(log_.records().empty());
}

TEST_F(GuardTest, SinglePathChangeOfLiveTreeIsForwardedUntouched)
{
	struct Outcome {
		long long ret;
		int err;
	};
	for (const SinglePathOp &op : kSinglePathOps) {
		for (NTTIME twrp : kLiveStamps) {
			// EDQUOT is an errno the guard never sets itself, and 7 would be lost by a wrapper
			// that reduced every success to 0.
			for (Outcome next : {Outcome {-1, EDQUOT}, Outcome {0, 0}, Outcome {7, 0}}) {
				// The log and the scripted rule of the previous round must go, or the single-call
				// check would count old calls.
				fs().clear_calls();
				fs().clear_rules();
				fs().script(op.op, next.ret, next.err);
				smb_filename *f = name(std::string(5000, 'n'), twrp);
				errno = 0;
				EXPECT_EQ(op.call(handle(), f, args_), next.ret) << op.op << " twrp " << twrp;
				EXPECT_EQ(errno, next.err) << op.op << " twrp " << twrp;
				expect_forwarded(op.op, {f}, op.args(args_));
			}
		}
	}
	EXPECT_TRUE(log_.records().empty());
}

// Outcome of a two-record operation for each pair of stamps.
struct PairCase {
	const char *op;
	// The stamp of record a: the source of a rename or hard link, or the target of a symlink.
	// second is the stamp of b, the name being created.
	NTTIME first;
	NTTIME second;
	int err; // 0: forwarded
};

// For a rename the source is judged first: a stamped one gives EXDEV even if the destination is
// stamped too, with the same snapshot or another. Only with a live source does a stamped
// destination give EROFS. For both link operations a stamp on either side gives EROFS.
const PairCase kPairCases[] = {
	{"renameat", 0, 0, 0},
	{"renameat", kPreEpochStamp, kPreEpochStamp, 0},
	{"renameat", unix_to_nt_time(kSnapSecs), 0, EXDEV},
	{"renameat", unix_to_nt_time(kSnapSecs), unix_to_nt_time(kSnapSecs - 60), EXDEV},
	{"renameat", unix_to_nt_time(kSnapSecs), unix_to_nt_time(kSnapSecs), EXDEV},
	{"renameat", 0, unix_to_nt_time(kSnapSecs), EROFS},
	{"renameat", kPreEpochStamp, unix_to_nt_time(kSnapSecs), EROFS},
	{"symlinkat", 0, 0, 0},
	{"symlinkat", unix_to_nt_time(kSnapSecs), 0, EROFS},
	{"symlinkat", 0, unix_to_nt_time(kSnapSecs), EROFS},
	{"symlinkat", unix_to_nt_time(kSnapSecs), unix_to_nt_time(kSnapSecs), EROFS},
	{"linkat", 0, kPreEpochStamp, 0},
	{"linkat", unix_to_nt_time(kSnapSecs), 0, EROFS},
	{"linkat", 0, unix_to_nt_time(kSnapSecs), EROFS},
	{"linkat", unix_to_nt_time(kSnapSecs), unix_to_nt_time(kSnapSecs), EROFS},
};

TEST_F(GuardTest, TwoRecordChangesFollowTheirTables)
{
	for (const PairCase &c : kPairCases) {
		fs().clear_calls();
		fs().clear_rules();
		// A refusal also returns -1, so the return value cannot tell the two outcomes apart.
		// ENOSPC appears nowhere in the table and therefore marks the next layer's answer.
		fs().script(c.op, -1, ENOSPC);
		smb_filename *a = name(std::string(5000, 'a'), c.first);
		smb_filename *b = name("b", c.second);
		std::string what = std::string(c.op) + " " + std::to_string(c.first) + "/" +
				   std::to_string(c.second);
		errno = 0;
		int ret;
		Expected expected;
		// The comparison goes through string_view because == on two char pointers would compare
		// addresses. linkat takes the final else, so a new operation in the table needs a branch
		// of its own.
		if (std::string_view(c.op) == "renameat") {
			ret = orvane_gmt_renameat(handle(), args_.dirfsp, a, args_.dstfsp, b);
			expected = {{"srcfsp", memfs::ptr_text(args_.dirfsp)},
				    {"dstfsp", memfs::ptr_text(args_.dstfsp)}};
		} else if (std::string_view(c.op) == "symlinkat") {
			ret = orvane_gmt_symlinkat(handle(), a, args_.dirfsp, b);
			expected = {{"dirfsp", memfs::ptr_text(args_.dirfsp)}};
		} else {
			ret = orvane_gmt_linkat(handle(), args_.dirfsp, a, args_.dstfsp, b, AT_SYMLINK_FOLLOW);
			expected = {{"srcfsp", memfs::ptr_text(args_.dirfsp)},
				    {"dstfsp", memfs::ptr_text(args_.dstfsp)},
				    {"flags", std::to_string(AT_SYMLINK_FOLLOW)}};
		}
		EXPECT_EQ(ret, -1) << what;
		if (c.err == 0) {
			EXPECT_EQ(errno, ENOSPC) << what;
			expect_forwarded(c.op, {a, b}, expected);
		} else {
			EXPECT_EQ(errno, c.err) << what;
			EXPECT_TRUE(fs().calls().empty()) << what;
		}
	}
	EXPECT_TRUE(log_.records().empty());
}

// Through the host's entry points the module's table does the refusing.
TEST_F(GuardTest, HostEntryPointsReachTheGuard)
{
	fs().add_dir("live");
	// The directory exists in the live tree, so a rename that got past the guard would really move
	// it.
	smb_filename *snap = name("live", stamp());
	EXPECT_EQ(smb_vfs_call_mkdirat(handle(), conn()->cwd_fsp, name("x", stamp()), 0755), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(smb_vfs_call_renameat(handle(), conn()->cwd_fsp, snap, conn()->cwd_fsp, name("y", 0)), -1);
	EXPECT_EQ(errno, EXDEV);
	EXPECT_TRUE(fs().calls().empty());
	// The same rename without a stamp succeeds, which ties the refusals above to the stamp and not
	// to the paths.
	EXPECT_EQ(smb_vfs_call_renameat(handle(), conn()->cwd_fsp, name("live", 0), conn()->cwd_fsp,
					name("moved", 0)),
		  0);
	EXPECT_TRUE(fs().exists("moved"));
	EXPECT_FALSE(fs().exists("live"));
}

} // namespace
} // namespace orvane_unit
