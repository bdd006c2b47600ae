// Redirected reads on posix with local snapshot emulation on a tmpfs: stat,
// and open + read, of a previous version of a file and of a directory, with
// 1, 10, 100, 1000 and 10000 snapshots and the match first, in the middle
// or last of the snapshot directory's listing, against the minimal floor of
// the same lookup made of system calls alone (floor.hpp). The same lookups
// over the syscalls layer (syscall_layer.hpp) show the module's and the
// host's own share of the gap; what is left over posix is the layer's.
//
// Two more families compare within one road: redirect/floors/ times the
// earlier dirent floor against the minimal one (ratio: how much the
// minimal floor is faster), and redirect/containment/ times the same
// lookup on a share that allows "wide links" (no containment check)
// against the contained share: added_ns is the containment's own cost per
// request.
//
// Counters: floor_ns, module_ns, ratio, and examined: the snapshot entries
// the lookup reads a birth time of.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "bench_main.hpp"
#include "marks.hpp"
#include "floor.hpp"
#include "measure.hpp"
#include "share.hpp"
#include "snap_tree.hpp"
#include "syscall_layer.hpp"

namespace bench {
namespace {

struct Tree {
	std::string dir;              // relative to the share root
	std::vector<Snapshot> snaps;  // in listing order
};

struct RedirectWorld : World {
	TempDir tmp;
	std::string root = tmp.path() + "/share";
	std::unique_ptr<Share> posix, unchecked, syscalls;
	std::map<unsigned, Tree> trees;
	FloorFs floor;
	MEM_CTX *ctx = memctx_new(nullptr);
	~RedirectWorld() override
	{
		memctx_free(ctx);
		if (floor.root_fd >= 0)
			close(floor.root_fd);
	}
};

struct Op {
	const char *name;
	bool file;   // of the file f, else of the directory
	Final final;
};

// The module's side of an op: through the top of the chain as the host calls it.
int module_call(Share &share, smb_filename *f, files_struct *fsp, const Op &op)
{
	return redirected_call(share, f, fsp, op.final);
}

// The lookup must land where the floor's does.
bool lands_right(RedirectWorld &w, Share &share, const Tree &t, const Snapshot &s,
		 const Op &op)
{
	smb_filename *f = fname(w.ctx, op.file ? t.dir + "/f" : t.dir,
				unix_to_nt_time(static_cast<time_t>(s.secs)));
	struct stat want;
	std::string path = w.root + "/" + t.dir + "/.snap/" + s.name + (op.file ? "/f" : "");
	bool ok = smb_vfs_call_stat(share.top(), f) == 0 && ::stat(path.c_str(), &want) == 0 &&
		  f->st.st_ino == want.st_ino;
	memctx_free(f);
	return ok;
}

void run(benchmark::State &state, RedirectWorld &w, Share &share, unsigned n, Pos pos, Op op)
{
	Frame frame;
	const Tree &t = w.trees.at(n);
	const Snapshot &s = at(t.snaps, pos);
	std::string path = op.file ? t.dir + "/f" : t.dir;
	smb_filename *f = fname(w.ctx, path, unix_to_nt_time(static_cast<time_t>(s.secs)));
	files_struct *fsp = make_fsp(w.ctx, share.conn(), path, !op.file);
	const char *file = op.file ? "f" : "";

	if (!lands_right(w, share, t, s, op) || module_call(share, f, fsp, op) != 0 ||
	    floor_lookup(w.floor, t.dir, file, s.secs, op.final) != 0) {
		state.SkipWithError("the lookup fails or lands elsewhere");
		return;
	}
	// One marked round first, so a system-call trace can tell the two apart.
	mark("floor");
	floor_lookup(w.floor, t.dir, file, s.secs, op.final);
	mark("module");
	module_call(share, f, fsp, op);
	mark("end");

	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor_lookup(w.floor, t.dir, file, s.secs, op.final); },
			   [&] { module_call(share, f, fsp, op); });
	pair.report(state);
	size_t index = 0;
	while (t.snaps[index].name != s.name)
		index++;
	state.counters["examined"] = static_cast<double>(index + 1);
	memctx_free(fsp);
	memctx_free(f);
}

// The two floors against each other.
void run_floors(benchmark::State &state, RedirectWorld &w, unsigned n, Pos pos, Op op)
{
	const Tree &t = w.trees.at(n);
	const Snapshot &s = at(t.snaps, pos);
	const char *file = op.file ? "f" : "";
	if (floor_lookup(w.floor, t.dir, file, s.secs, op.final) != 0 ||
	    floor_dirent_lookup(w.floor, t.dir, file, s.secs, op.final) != 0) {
		state.SkipWithError("a floor fails");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor_lookup(w.floor, t.dir, file, s.secs, op.final); },
			   [&] { floor_dirent_lookup(w.floor, t.dir, file, s.secs, op.final); });
	pair.report(state, "floor", "floor_dirent");
}

// The same lookup with and without the containment check.
void run_containment(benchmark::State &state, RedirectWorld &w, unsigned n, Pos pos, Op op)
{
	Frame frame;
	const Tree &t = w.trees.at(n);
	const Snapshot &s = at(t.snaps, pos);
	std::string path = op.file ? t.dir + "/f" : t.dir;
	smb_filename *f = fname(w.ctx, path, unix_to_nt_time(static_cast<time_t>(s.secs)));
	files_struct *wide_fsp = make_fsp(w.ctx, w.unchecked->conn(), path, !op.file);
	files_struct *fsp = make_fsp(w.ctx, w.posix->conn(), path, !op.file);
	if (!lands_right(w, *w.unchecked, t, s, op) || module_call(*w.unchecked, f, wide_fsp, op) != 0 ||
	    module_call(*w.posix, f, fsp, op) != 0) {
		state.SkipWithError("the lookup fails or lands elsewhere");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { module_call(*w.unchecked, f, wide_fsp, op); },
			   [&] { module_call(*w.posix, f, fsp, op); });
	pair.report(state, "unchecked", "module");
	memctx_free(fsp);
	memctx_free(wide_fsp);
	memctx_free(f);
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<RedirectWorld>();
	make_tree_dir(w->root);
	w->posix = std::make_unique<Share>(w->root, "orvane posix",
					   Options{{"posix:emulate snapshots", "yes"}});
	w->unchecked = std::make_unique<Share>(
		w->root, "orvane posix",
		Options{{"posix:emulate snapshots", "yes"}, {"wide links", "yes"}});
	register_syscall_layer();
	w->syscalls = std::make_unique<Share>(w->root, "orvane syscalls");
	const unsigned sizes[] = {1, 10, 100, 1000, 10000};
	for (unsigned n : sizes) {
		Tree t;
		t.dir = "d" + std::to_string(n);
		make_tree_dir(w->root + "/" + t.dir);
		take_emulated_snapshots(*w->posix, w->root, t.dir, n,
					1700000000LL + 100000LL * n);
		t.snaps = list_snapshots(w->root + "/" + t.dir + "/.snap", "user.ceph.snap.btime");
		w->trees[n] = std::move(t);
	}
	w->floor.root_fd = open(w->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	w->floor.root_abs = w->root;
	w->floor.xattr = "user.ceph.snap.btime";

	const Op ops[] = {{"file_stat", true, Final::stat},
			  {"file_open_pread", true, Final::open_read},
			  {"dir_stat", false, Final::stat},
			  {"dir_open", false, Final::open_dir}};
	RedirectWorld *world = w.get();
	struct Layer {
		const char *name;
		Share *share;
	} layers[] = {{"posix", w->posix.get()}, {"syscalls", w->syscalls.get()}};
	for (const Layer &l : layers)
		for (const Op &op : ops)
			for (unsigned n : sizes)
				for (Pos pos : {Pos::first, Pos::middle, Pos::last}) {
					if (n == 1 && pos != Pos::first)
						continue;
					std::string name = std::string("redirect/") + l.name + "/" +
							   op.name + "/snaps:" + std::to_string(n) +
							   "/match:" + pos_name(pos);
					Share *share = l.share;
					benchmark::RegisterBenchmark(
						name.c_str(), [world, share, n, pos, op](benchmark::State &s) {
							run(s, *world, *share, n, pos, op);
						});
				}
	auto each_case = [&](const char *family, auto fn) {
		for (const Op &op : ops)
			for (unsigned n : sizes)
				for (Pos pos : {Pos::first, Pos::last}) {
					if (n == 1 && pos != Pos::first)
						continue;
					std::string name = std::string("redirect/") + family + "/" + op.name +
							   "/snaps:" + std::to_string(n) + "/match:" + pos_name(pos);
					benchmark::RegisterBenchmark(name.c_str(),
								     [world, n, pos, op, fn](benchmark::State &s) {
									     fn(s, *world, n, pos, op);
								     });
				}
	};
	each_case("floors", run_floors);
	each_case("containment", run_containment);
	return w;
}

} // namespace bench
