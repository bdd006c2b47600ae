// Enumeration: the previous-version labels of a directory with 1, 10, 100,
// 1000 and 10000 snapshots, and the count alone, against the floor of the
// same listing made of system calls alone (floor.hpp), over posix with
// local snapshot emulation on a tmpfs and over the syscalls layer.
//
// enum/floors/ times the earlier dirent floor against the minimal one.
//
// Counters: floor_ns, module_ns, ratio, and peak_bytes_per_entry: the most
// memory the host's contexts held during one call, beyond what they held
// before, per snapshot entry.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "bench_main.hpp"
#include "floor.hpp"
#include "marks.hpp"
#include "measure.hpp"
#include "share.hpp"
#include "snap_tree.hpp"
#include "syscall_layer.hpp"

namespace bench {
namespace {

struct EnumWorld : World {
	TempDir tmp;
	std::string root = tmp.path() + "/share";
	std::unique_ptr<Share> posix, syscalls;
	FloorFs floor;
	MEM_CTX *ctx = memctx_new(nullptr);
	~EnumWorld() override
	{
		memctx_free(ctx);
		if (floor.root_fd >= 0)
			close(floor.root_fd);
	}
};

// One enumeration as the host asks for it; the number of entries, or -1.
long module_enum(Share &share, files_struct *fsp, shadow_copy_data *sc, bool labels)
{
	int rc = smb_vfs_call_get_shadow_copy_data(share.top(), fsp, sc, labels);
	memctx_free(sc->labels);
	sc->labels = nullptr;
	return rc == 0 ? static_cast<long>(sc->num_volumes) : -1;
}

void run(benchmark::State &state, EnumWorld &w, Share &share, unsigned n, bool labels)
{
	Frame frame;
	std::string dir = "d" + std::to_string(n);
	files_struct *fsp = make_fsp(w.ctx, share.conn(), dir, true);
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(w.ctx, sizeof(shadow_copy_data)));

	size_t before = memctx_live_bytes();
	memctx_reset_peak();
	long got = module_enum(share, fsp, sc, labels);
	size_t peak = memctx_peak_bytes() - before;
	if (got != static_cast<long>(n) || floor_enum(w.floor, dir, labels) != got) {
		state.SkipWithError("the enumeration fails or miscounts");
		return;
	}

	mark("floor");
	floor_enum(w.floor, dir, labels);
	mark("module");
	module_enum(share, fsp, sc, labels);
	mark("end");

	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor_enum(w.floor, dir, labels); },
			   [&] { module_enum(share, fsp, sc, labels); });
	pair.report(state);
	state.counters["peak_bytes_per_entry"] = static_cast<double>(peak) / n;
	memctx_free(sc);
	memctx_free(fsp);
}

// The two floors against each other.
void run_floors(benchmark::State &state, EnumWorld &w, unsigned n, bool labels)
{
	std::string dir = "d" + std::to_string(n);
	if (floor_enum(w.floor, dir, labels) != static_cast<long>(n) ||
	    floor_dirent_enum(w.floor, dir, labels) != static_cast<long>(n)) {
		state.SkipWithError("a floor fails or miscounts");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor_enum(w.floor, dir, labels); },
			   [&] { floor_dirent_enum(w.floor, dir, labels); });
	pair.report(state, "floor", "floor_dirent");
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<EnumWorld>();
	make_tree_dir(w->root);
	w->posix = std::make_unique<Share>(w->root, "orvane posix",
					   Options{{"posix:emulate snapshots", "yes"}});
	register_syscall_layer();
	w->syscalls = std::make_unique<Share>(w->root, "orvane syscalls");
	const unsigned sizes[] = {1, 10, 100, 1000, 10000};
	for (unsigned n : sizes) {
		std::string dir = "d" + std::to_string(n);
		make_tree_dir(w->root + "/" + dir);
		take_emulated_snapshots(*w->posix, w->root, dir, n, 1600000000LL);
	}
	w->floor.root_fd = open(w->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	w->floor.root_abs = w->root;
	w->floor.xattr = "user.ceph.snap.btime";

	struct Layer {
		const char *name;
		Share *share;
	} layers[] = {{"posix", w->posix.get()}, {"syscalls", w->syscalls.get()}};
	EnumWorld *world = w.get();
	for (const Layer &l : layers)
		for (bool labels : {true, false})
			for (unsigned n : sizes) {
				std::string name = std::string("enum/") + l.name + "/" +
						   (labels ? "labels" : "count") +
						   "/snaps:" + std::to_string(n);
				Share *share = l.share;
				benchmark::RegisterBenchmark(name.c_str(),
							     [world, share, n, labels](benchmark::State &s) {
								     run(s, *world, *share, n, labels);
							     });
			}
	for (bool labels : {true, false})
		for (unsigned n : sizes) {
			std::string name = std::string("enum/floors/") + (labels ? "labels" : "count") +
					   "/snaps:" + std::to_string(n);
			benchmark::RegisterBenchmark(name.c_str(), [world, n, labels](benchmark::State &s) {
				run_floors(s, *world, n, labels);
			});
		}
	return w;
}

} // namespace bench
