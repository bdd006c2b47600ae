// The operation catalogue and one call on a fresh tree; see sweep_world.hpp.
#include "sweep_world.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <kolvar/debug.h>
#include <kolvar/memctx.h>
#include <kolvar/nttime.h>
#include <kolvar/services.h>

namespace faults {

// The text becomes part of the gtest parameter name in case_name, so it must stay distinct per
// road and hold nothing but letters, digits and underscores.
const char *road_name(Road r)
{
	switch (r) {
	case Road::Live: return "Live";
	case Road::File: return "FileVersion";
	case Road::Dir: return "DirVersion";
	case Road::EnumDir: return "EnumDirLabels";
	case Road::EnumDirCount: return "EnumDirCount";
	case Road::EnumFile: return "EnumFileLabels";
	case Road::EnumFileCount: return "EnumFileCount";
	}
	// Reached only with a value outside the enum. With no default above, the compiler can warn
	// when a new road lacks a name.
	return "?";
}

// Fields that carry nothing are left out: errno on success, empty data, a zero count. A failed
// status result prints errno=0, because its error sits in rc.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	os << "{" << (o.failed ? "failed" : "ok") << " rc=" << o.rc;
	if (o.failed)
		os << " errno=" << o.err << " (" << std::strerror(o.err) << ")";
	if (!o.data.empty())
		os << " data=\"" << o.data << "\"";
	if (o.volumes != 0)
		os << " volumes=" << o.volumes;
	return os << "}";
}

void PrintTo(const Op &op, std::ostream *os) { *os << op.name; }

// A success matches no error, whatever err holds. For a status result the error is looked for in
// rc: ENOMEM must appear as NT_STATUS_NO_MEMORY, and another errno such as EACCES as its mapped
// status. The other result kinds are judged by the saved errno.
bool Op::is_failure_of(const Outcome &o, int err) const
{
	if (!o.failed)
		return false;
	if (result == Result::Status)
		return o.rc == static_cast<long long>(err == ENOMEM ? NT_STATUS_NO_MEMORY
								    : map_nt_error_from_unix(err));
	return o.err == err;
}

std::vector<Road> Op::roads() const
{
	if (kind == Kind::Enum)
		return {Road::EnumDir, Road::EnumDirCount, Road::EnumFile, Road::EnumFileCount};
	return {Road::Live, Road::File, Road::Dir};
}

// Calls recorded without a path are passed over before base_name() is asked for.
bool CallRun::called(const std::string &op, const std::string &base_name) const
{
	for (const memfs::Call &c : calls)
		if (c.op == op && !c.paths.empty() && c.base_name() == base_name)
			return true;
	return false;
}

bool CallRun::logged(const std::string &text) const
{
	for (const auto &r : logs)
		if (r.text.find(text) != std::string::npos)
			return true;
	return false;
}

// --- the call's state ---

Ctx::Ctx(memfs::Chain &chain, Road road, unsigned long fail_nth)
	: chain_(chain), road_(road), fail_nth_(fail_nth), out_(memctx_new(nullptr))
{
}

// Frees the records made on out_ together with it. finish() must have counted by then, or whatever
// the call left on out_ would be gone before it could show as a leak.
Ctx::~Ctx() { memctx_free(out_); }

NTTIME Ctx::twrp() const { return road_ == Road::Live ? 0 : unix_to_nt_time(kSnapSecs); }

std::string Ctx::path(bool link) const
{
	switch (road_) {
	case Road::Dir:
	case Road::EnumDir:
	case Road::EnumDirCount:
		return "a/b";
	default:
		return link ? "a/b/l" : "a/b/f";
	}
}

// Must run before call(): a record made later would miss live_before_ and count as a leak. The
// 0xa5 fill makes a stray write to st visible even if it writes zeros. The pointer and a separate
// copy of the text are both kept, so a swapped base_name and one edited in place can be told
// apart.
smb_filename *Ctx::fname(const std::string &path, NTTIME twrp)
{
	smb_filename *rec = synthetic_smb_fname(out_, path.c_str(), nullptr, nullptr, twrp, 0);
	memset(&rec->st, 0xa5, sizeof(rec->st));
	kept_.push_back({rec, rec->base_name, path, twrp, rec->st});
	return rec;
}

// fsp_name is allocated on f, so it goes away with it. The stamp is 0 and fd is -1; openat_op
// fills in fd once it has a descriptor.
files_struct *Ctx::fsp(const std::string &path, bool is_dir)
{
	auto *f = static_cast<files_struct *>(memctx_zalloc(out_, sizeof(files_struct)));
	f->conn = chain_.conn();
	f->fsp_name = synthetic_smb_fname(f, path.c_str(), nullptr, nullptr, 0, 0);
	f->fsp_flags.is_directory = is_dir;
	f->fd = -1;
	return f;
}

// Arming comes last, so that N counts allocations from the call itself and nothing done in
// preparation.
void Ctx::begin()
{
	live_before_ = memctx_live_count();
	errno = EDOM; // a value no call here reports of its own
	memctx_fail_nth(fail_nth_);
}

// errno is saved first, before the memctx calls can change it, and the fired flag is read before
// the fault is disarmed.
void Ctx::end()
{
	err_ = errno;
	fired_ = memctx_fault_fired();
	memctx_fail_nth(0);
}

// The caller must already have released the call's outputs, since the difference from live_before_
// is taken here. It is signed on purpose: 12 live before and 11 after gives -1, which check_clean
// reports as well, where an unsigned difference would wrap.
void Ctx::finish(CallRun &run, bool succeeded)
{
	run.fault_fired = fired_;
	run.leaked = static_cast<long long>(memctx_live_count()) -
		     static_cast<long long>(live_before_);
	std::ostringstream damage;
	for (const Kept &k : kept_) {
		// The pointer is compared first, and the text is read only if it is unchanged; a foreign
		// pointer may refer to memory that has been freed.
		if (k.rec->base_name != k.base_name)
			damage << k.text << ": base_name pointer not restored; ";
		else if (k.text != k.rec->base_name)
			damage << k.text << ": base_name text changed to " << k.rec->base_name << "; ";
		if (k.rec->twrp != k.twrp)
			damage << k.text << ": twrp changed; ";
		// The permission to write st covers success only. A stat that fails must still leave the
		// fill pattern intact, byte for byte.
		if (!(st_may_change_ && succeeded) && memcmp(&k.rec->st, &k.st, sizeof(k.st)) != 0)
			damage << k.text << ": st written; ";
	}
	run.record_damage = damage.str();
}

// --- the catalogue ---

namespace {

// Only -1 counts as failure. errno is dropped on success and data on failure, so that leftovers of
// either kind cannot make two equal results compare as different. Callers may therefore pass data
// without checking rc first.
Outcome int_out(long long rc, int err, std::string data = {})
{
	Outcome o;
	o.failed = rc == -1;
	o.rc = rc;
	o.err = o.failed ? err : 0;
	if (!o.failed)
		o.data = std::move(data);
	return o;
}

// Mode is printed in octal, then the stream goes back to decimal for the size. Other fields of st
// do not enter the comparison.
std::string st_text(const struct stat &st)
{
	std::ostringstream s;
	s << "ino=" << st.st_ino << " mode=" << std::oct << st.st_mode << std::dec
	  << " size=" << st.st_size;
	return s.str();
}

files_struct *cwd(Ctx &c) { return c.chain().conn()->cwd_fsp; }

// A single-path change: its record is the road's object, or name when live.
Outcome guard_single(Ctx &c, const char *live_name,
		     const std::function<int(vfs_handle_struct *, smb_filename *)> &f)
{
	smb_filename *rec = c.road() == Road::Live && live_name ? c.fname(live_name, 0)
							       : c.road_fname();
	int rc = c.call([&] { return f(c.top(), rec); });
	return int_out(rc, c.err());
}

// st is turned into text on success only; after a failure it should still hold the fill pattern
// from fname().
Outcome swap_op(Ctx &c, int (*f)(vfs_handle_struct *, smb_filename *), bool link)
{
	smb_filename *rec = c.road_fname(link);
	c.allow_st_change();
	int rc = c.call([&] { return f(c.top(), rec); });
	return int_out(rc, c.err(), rc == 0 ? st_text(rec->st) : "");
}

// num_volumes starts at kVolumesUntouched, so a count of 0 written by the module differs from no
// write at all. The records are made outside call() and the injected failure cannot hit them.
Outcome enum_op(Ctx &c)
{
	bool is_dir = c.road() == Road::EnumDir || c.road() == Road::EnumDirCount;
	bool labels = c.road() == Road::EnumDir || c.road() == Road::EnumFile;
	files_struct *f = c.fsp(c.path(), is_dir);
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(c.out(), sizeof(shadow_copy_data)));
	sc->num_volumes = kVolumesUntouched;
	int rc = c.call([&] { return orvane_get_shadow_copy_data(c.top(), f, sc, labels); });
	Outcome o = int_out(rc, c.err());
	o.volumes = sc->num_volumes;
	// A label array that survives a failure is turned into data, which both sweeps treat as a
	// violation for a failed enumeration. On success the labels are joined in listing order, so a
	// changed order shows too.
	if (sc->labels != nullptr) {
		if (o.failed)
			o.data = "label array left after failure";
		else
			for (uint32_t i = 0; i < sc->num_volumes; i++)
				o.data += std::string(sc->labels[i]) + " ";
	}
	// sc existed before the call and does not affect the leak count, but the array was allocated
	// during it and must go before finish() counts.
	memctx_free(sc->labels);
	sc->labels = nullptr;
	return o;
}

// The descriptor is judged by what can be read through it, for example "s1 f" for the stamped
// a/b/f.
Outcome openat_op(Ctx &c)
{
	smb_filename *rec = c.road_fname();
	files_struct *f = c.fsp(c.path(), false);
	int fd = c.call([&] { return orvane_gmt_openat(c.top(), cwd(c), rec, f, O_RDONLY, 0); });
	// Which descriptor number the next layer hands out is not part of the result.
	Outcome o = int_out(fd >= 0 ? 0 : fd, c.err());
	if (fd >= 0) {
		// The read and the close go straight to the next layer, after errno was saved and the
		// fault disarmed, so they cannot alter the result. Without the close, the descriptor would
		// be reported as left open. Both calls land in the memfs record, and run_op steps over
		// them.
		f->fd = fd;
		char buf[64];
		ssize_t n = smb_vfs_call_pread(c.chain().next(), f, buf, sizeof(buf), 0);
		o.data = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "pread failed";
		smb_vfs_call_close(c.chain().next(), f);
	}
	return o;
}

// The text is built from the returned length and not as a C string, because a list of attribute
// names contains NUL bytes. The n > 0 test keeps -1 from being converted to a huge size.
Outcome buffer_op(Ctx &c, bool link,
		  const std::function<ssize_t(vfs_handle_struct *, smb_filename *, char *, size_t)> &f)
{
	smb_filename *rec = c.road_fname(link);
	char buf[128];
	ssize_t n = c.call([&] { return f(c.top(), rec, buf, sizeof(buf)); });
	return int_out(n, c.err(), n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
}

std::vector<Op> make_operations()
{
	using H = vfs_handle_struct *;
	using F = smb_filename *;
	// Each name must equal the op string memfs records for the forwarded call: run_op and the
	// next-layer sweep find that call by comparing the two. It also goes into the test name.
	std::vector<Op> ops;

	ops.push_back({"disk_free", Kind::Redirect, Result::U64, [](Ctx &c) {
		F rec = c.road_fname();
		uint64_t b = 0, fr = 0, s = 0;
		uint64_t r = c.call([&] { return orvane_gmt_disk_free(c.top(), rec, &b, &fr, &s); });
		// The all-bits value becomes -1 so that int_out recognises the failure.
		Outcome o = int_out(r == UINT64_MAX ? -1 : static_cast<long long>(r), c.err());
		if (!o.failed)
			o.data = std::to_string(r) + " " + std::to_string(b) + " " +
				 std::to_string(fr) + " " + std::to_string(s);
		return o;
	}});
	ops.push_back({"get_quota", Kind::Redirect, Result::Int, [](Ctx &c) {
		F rec = c.road_fname();
		SMB_DISK_QUOTA dq {};
		unid_t id {};
		id.uid = 1000;
		int rc = c.call([&] {
			return orvane_gmt_get_quota(c.top(), rec, SMB_USER_QUOTA_TYPE, id, &dq);
		});
		return int_out(rc, c.err(), std::to_string(dq.hardlimit) + " " + std::to_string(dq.curblocks));
	}});
	ops.push_back({"get_shadow_copy_data", Kind::Enum, Result::Int, enum_op});
	ops.push_back({"mkdirat", Kind::Guard, Result::Int, [](Ctx &c) {
		// The tree has no a/b/new, so the live road can really create it. The stamped roads use
		// their own object.
		return guard_single(c, "a/b/new", [&](H h, F f) {
			return orvane_gmt_mkdirat(h, cwd(c), f, 0755);
		});
	}});
	ops.push_back({"openat", Kind::Redirect, Result::Int, openat_op});
	// Source and destination both carry the road's stamp, which is 0 when live.
	ops.push_back({"renameat", Kind::Guard, Result::Int, [](Ctx &c) {
		F src = c.road_fname();
		F dst = c.fname("a/b/g", c.twrp());
		int rc = c.call([&] { return orvane_gmt_renameat(c.top(), cwd(c), src, cwd(c), dst); });
		return int_out(rc, c.err());
	}});
	ops.push_back({"stat", Kind::Redirect, Result::Int,
		       [](Ctx &c) { return swap_op(c, orvane_gmt_stat, false); }});
	ops.push_back({"lstat", Kind::Redirect, Result::Int,
		       [](Ctx &c) { return swap_op(c, orvane_gmt_lstat, true); }});
	ops.push_back({"unlinkat", Kind::Guard, Result::Int, [](Ctx &c) {
		// a/b is a directory, so the directory road asks for a directory removal.
		int flags = c.road() == Road::Dir ? AT_REMOVEDIR : 0;
		return guard_single(c, nullptr, [&](H h, F f) {
			return orvane_gmt_unlinkat(h, cwd(c), f, flags);
		});
	}});
	ops.push_back({"chmod", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, nullptr, [](H h, F f) { return orvane_gmt_chmod(h, f, 0600); });
	}});
	ops.push_back({"chdir", Kind::DirOnly, Result::Int, [](Ctx &c) {
		F rec = c.road_fname();
		int rc = c.call([&] { return orvane_gmt_chdir(c.top(), rec); });
		// The working directory is part of the result and shows where a successful change ended
		// up.
		return int_out(rc, c.err(), "cwd=" + c.chain().fs().cwd());
	}});
	ops.push_back({"ntimes", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, nullptr, [](H h, F f) {
			smb_file_time ft {};
			// Only the modification time is requested; UTIME_OMIT marks the other three as not to
			// be set.
			ft.atime.tv_nsec = ft.ctime.tv_nsec = ft.create_time.tv_nsec = UTIME_OMIT;
			ft.mtime.tv_sec = 1234567890;
			return orvane_gmt_ntimes(h, f, &ft);
		});
	}});
	ops.push_back({"symlinkat", Kind::Guard, Result::Int, [](Ctx &c) {
		// The target is relative to the link's own directory, as with a/b/l in the tree.
		F target = c.fname("f", c.twrp());
		F link = c.fname("a/b/s", c.twrp());
		int rc = c.call([&] { return orvane_gmt_symlinkat(c.top(), target, cwd(c), link); });
		return int_out(rc, c.err());
	}});
	ops.push_back({"readlinkat", Kind::Redirect, Result::Int, [](Ctx &c) {
		return buffer_op(c, true, [&](H h, F f, char *buf, size_t n) -> ssize_t {
			return orvane_gmt_readlinkat(h, cwd(c), f, buf, n);
		});
	}});
	ops.push_back({"linkat", Kind::Guard, Result::Int, [](Ctx &c) {
		F old_name = c.road_fname();
		F new_name = c.fname("a/b/h", c.twrp());
		int rc = c.call([&] {
			return orvane_gmt_linkat(c.top(), cwd(c), old_name, cwd(c), new_name, 0);
		});
		return int_out(rc, c.err());
	}});
	ops.push_back({"mknodat", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, "a/b/n", [&](H h, F f) {
			return orvane_gmt_mknodat(h, cwd(c), f, S_IFIFO | 0644, 0);
		});
	}});
	ops.push_back({"realpath", Kind::Redirect, Result::Ptr, [](Ctx &c) {
		F rec = c.road_fname();
		F r = c.call([&] { return orvane_gmt_realpath(c.top(), c.out(), rec); });
		// base_name is copied into the outcome before the record is freed, and the free must
		// precede finish().
		Outcome o = int_out(r ? 1 : -1, c.err(), r ? r->base_name : "");
		memctx_free(r);
		return o;
	}});
	ops.push_back({"chflags", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, nullptr, [](H h, F f) { return orvane_gmt_chflags(h, f, 1); });
	}});
	ops.push_back({"get_real_filename", Kind::DirOnly, Result::Int, [](Ctx &c) {
		F rec = c.road_fname();
		char *found = nullptr;
		int rc = c.call([&] {
			// The tree stores "f" in lower case, so asking for "F" needs a lookup that ignores
			// case. The spelling handed back is compared through data.
			return orvane_gmt_get_real_filename(c.top(), rec, "F", c.out(), &found);
		});
		Outcome o = int_out(rc, c.err(), found ? found : "");
		memctx_free(found);
		return o;
	}});
	ops.push_back({"get_nt_acl_at", Kind::Redirect, Result::Status, [](Ctx &c) {
		F rec = c.road_fname();
		security_descriptor *sd = nullptr;
		NTSTATUS st = c.call([&] {
			return orvane_gmt_get_nt_acl_at(c.top(), cwd(c), rec,
							 SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL,
							 c.out(), &sd);
		});
		// Built by hand because failure is told by the status, not by -1. err stays 0, so whatever
		// errno the call left behind does not enter the comparison.
		Outcome o;
		o.failed = !NT_STATUS_IS_OK(st);
		o.rc = st;
		if (!o.failed && sd != nullptr) {
			o.data = std::to_string(sd->owner_uid) + ":" + std::to_string(sd->group_gid);
			for (uint32_t i = 0; i < sd->num_aces; i++)
				o.data += " " + std::to_string(sd->aces[i].access_mask);
		}
		memctx_free(sd);
		return o;
	}});
	ops.push_back({"getxattr", Kind::Redirect, Result::Size, [](Ctx &c) {
		return buffer_op(c, false, [](H h, F f, char *buf, size_t n) {
			return orvane_gmt_getxattr(h, f, "user.x", buf, n);
		});
	}});
	ops.push_back({"getxattrat", Kind::Async, Result::Ptr, [](Ctx &c) {
		F rec = c.road_fname();
		vfs_aio_state aio {};
		uint8_t *value = nullptr;
		vfs_async_req *req = nullptr;
		ssize_t n = c.call([&]() -> ssize_t {
			// Called through the table, since the module takes the host's stock pair for this
			// operation. The -2 below keeps a send that returned no request apart from a recv that
			// returned -1.
			req = orvane_fns.getxattrat_send_fn(c.top(), c.out(), cwd(c), rec, "user.x", 0);
			if (req == nullptr)
				return -2;
			return orvane_fns.getxattrat_recv_fn(req, &aio, c.out(), &value);
		});
		Outcome o;
		o.failed = n < 0;
		o.rc = n;
		// Unlike int_out, this keeps errno whatever the result, so a run in which errno was left
		// at the EDOM set by begin() differs from one that changed it.
		o.err = c.err();
		o.data = "aio.error=" + std::to_string(aio.error);
		memctx_free(req);
		return o;
	}});
	ops.push_back({"listxattr", Kind::Redirect, Result::Size, [](Ctx &c) {
		return buffer_op(c, false, [](H h, F f, char *buf, size_t n) {
			return orvane_gmt_listxattr(h, f, buf, n);
		});
	}});
	ops.push_back({"removexattr", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, nullptr, [](H h, F f) {
			return orvane_gmt_removexattr(h, f, "user.x");
		});
	}});
	ops.push_back({"setxattr", Kind::Guard, Result::Int, [](Ctx &c) {
		return guard_single(c, nullptr, [](H h, F f) {
			return orvane_gmt_setxattr(h, f, "user.y", "v", 1, 0);
		});
	}});
	return ops;
}

// The copies of f hold different text and the two links different targets, so a result reveals
// which copy answered. The decoys step up by one second: e0 is born at 1699999900.5 and e9 at
// 1699999909.5, all short of kSnapSecs. The matching snapshots have a fraction, while the stamp
// asked for is a whole second.
void build_tree(memfs::MemFs &fs)
{
	fs.add_dir("a/b");
	fs.add_file("a/b/f", "live f");
	fs.set_xattr("a/b/f", "user.x", "live");
	fs.add_symlink("a/b/l", "f");
	for (int i = 0; i < 10; i++)
		fs.add_snapshot("a/b", "e" + std::to_string(i),
				std::to_string(kSnapSecs - 100 + i) + ".5");
	fs.add_snapshot("a/b", "s1", std::to_string(kSnapSecs) + ".123456789");
	fs.add_file("a/b/.snap/s1/f", "s1 f");
	fs.set_xattr("a/b/.snap/s1/f", "user.x", "s1");
	fs.add_symlink("a/b/.snap/s1/l", "f-in-s1");
	fs.add_snapshot("a", "sa", std::to_string(kSnapSecs) + ".9");
	fs.add_file("a/.snap/sa/b/f", "sa f");
	// Here user.x is set on sa's copy of a/b and not on a/b/.snap/s1, so reading it tells the
	// parent road from the first attempt.
	fs.set_xattr("a/.snap/sa/b", "user.x", "sa b");
	fs.set_disk_free(512, 1ULL << 40, 1ULL << 41);
	SMB_DISK_QUOTA q {};
	q.hardlimit = 4000;
	q.curblocks = 17;
	fs.set_quota(q);
}

// Debug class 12 at level 10 while a run lasts, so every record and its
// arguments are made.
class TraceLevel {
public:
	TraceLevel() : saved_(debuglevel_get_class(DBGC_VFS)) { debuglevel_set_class(DBGC_VFS, 10); }
	~TraceLevel() { debuglevel_set_class(DBGC_VFS, saved_); }
	TraceLevel(const TraceLevel &) = delete;
	TraceLevel &operator=(const TraceLevel &) = delete;

private:
	int saved_;
};

} // namespace

// Built once and never changed afterwards. all_cases() keeps pointers to the elements, so the
// vector must not be rebuilt or grown.
const std::vector<Op> &operations()
{
	static const std::vector<Op> ops = make_operations();
	return ops;
}

// Tree, log capture and chain are new for each run, so a fault cannot carry over into the next.
// rules is applied after the tree is built, so scripted failures do not hit the building.
CallRun run_op(const Op &op, Road road, unsigned long fail_nth,
	   const std::function<void(memfs::MemFs &)> &rules)
{
	TraceLevel trace;
	kolvar::log::Capture log;
	memfs::Chain chain(&orvane_fns);
	build_tree(chain.fs());
	if (rules)
		rules(chain.fs());
	CallRun run;
	{
		// The inner scope ends the Ctx while the chain it refers to still exists. finish() runs
		// inside it, before the destructor frees out_.
		Ctx c(chain, road, fail_nth);
		run.out = op.invoke(c);
		c.finish(run, !run.out.failed);
	}
	// The forwarded record, as the next layer saw it, is part of the result.
	std::vector<memfs::Call> calls = chain.fs().calls();
	// For openat the record ends with openat, pread, close; last moves back over two entries and "
	// -> openat(a/b/.snap/s1/f)" is added for the stamped file. Nothing is added if the run failed
	// or if the last remaining call is not the operation itself, as with an enumeration.
	if (!run.out.failed && !calls.empty()) {
		size_t last = calls.size();
		while (last > 0 && (calls[last - 1].op == "pread" || calls[last - 1].op == "close"))
			last--;
		if (last > 0 && calls[last - 1].op == op.name && !calls[last - 1].paths.empty())
			run.out.data += " -> " + calls[last - 1].op + "(" +
					calls[last - 1].base_name() + ")";
	}
	run.open_fds = chain.fs().open_fds();
	run.calls = std::move(calls);
	run.logs = log.records();
	return run;
}

} // namespace faults
