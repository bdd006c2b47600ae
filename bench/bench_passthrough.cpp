// Pass-through: a request without a timewarp stamp, sent through the module,
// against the same request sent straight to the layer below it. Over the
// noop layer the difference is the module's own cost; over posix it is that
// cost next to a real system call. "noop_bare_layer" puts the bare layer in
// the module's place: the least any stacked layer adds. "posix_bounded" is
// posix with "posix:timeout": every request handed to the connection's
// worker (its direct_ns against posix's is the hand-over's cost).
//
// Counters: direct_ns and module_ns per call, added_ns, ratio, and
// allocs_added: heap allocations per call the module path makes beyond the
// direct one (any allocator, memory contexts included).
#include <fcntl.h>

#include <fstream>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "alloc_count.hpp"
#include "bare_layer.hpp"
#include "bench_main.hpp"
#include "measure.hpp"
#include "noop_layer.hpp"
#include "share.hpp"

namespace bench {
namespace {

struct PassWorld : World {
	TempDir tmp;
	std::unique_ptr<Share> noop, bare, posix, posix_emul, posix_bounded;
	MEM_CTX *ctx = memctx_new(nullptr);
	~PassWorld() override { memctx_free(ctx); }
};

using Call = int (*)(vfs_handle_struct *, smb_filename *, files_struct *);

int do_stat(vfs_handle_struct *h, smb_filename *f, files_struct *)
{
	return smb_vfs_call_stat(h, f);
}

int do_open_close(vfs_handle_struct *h, smb_filename *f, files_struct *fsp)
{
	int fd = smb_vfs_call_openat(h, h->conn->cwd_fsp, f, fsp, O_RDONLY, 0);
	if (fd < 0)
		return -1;
	fsp->fd = fd;
	return smb_vfs_call_close(h, fsp);
}

void run(benchmark::State &state, Share *share, MEM_CTX *ctx, Call call, unsigned batch)
{
	Frame frame;
	smb_filename *f = fname(ctx, "f");
	files_struct *fsp = make_fsp(ctx, share->conn(), "f", false);
	vfs_handle_struct *top = share->top(), *below = share->below();
	if (call(top, f, fsp) != 0 || call(below, f, fsp) != 0) {
		state.SkipWithError("the call fails");
		return;
	}

	Pair pair(batch);
	for (auto _ : state)
		pair.round([&] { call(below, f, fsp); }, [&] { call(top, f, fsp); });
	pair.report(state, "direct", "module");

	size_t live = memctx_live_count();
	double direct = allocs_per_call([&] { call(below, f, fsp); });
	double module = allocs_per_call([&] { call(top, f, fsp); });
	state.counters["allocs_added"] = module - direct;
	state.counters["memctx_left"] = static_cast<double>(memctx_live_count() - live);
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<PassWorld>();
	std::ofstream(w->tmp.path() + "/f") << "x";
	register_noop_layer();
	register_bare_layer();
	w->noop = std::make_unique<Share>(w->tmp.path(), "orvane noop");
	w->bare = std::make_unique<Share>(w->tmp.path(), "bare noop");
	w->posix = std::make_unique<Share>(w->tmp.path(), "orvane posix");
	w->posix_emul = std::make_unique<Share>(w->tmp.path(), "orvane posix",
						Options{{"posix:emulate snapshots", "yes"}});
	w->posix_bounded = std::make_unique<Share>(w->tmp.path(), "orvane posix",
						   Options{{"posix:timeout", "30"}});

	struct Layer {
		const char *name;
		Share *share;
		unsigned batch;
	} layers[] = {{"noop", w->noop.get(), 1000},
		      {"noop_bare_layer", w->bare.get(), 1000},
		      {"posix", w->posix.get(), 20},
		      {"posix_emulating", w->posix_emul.get(), 20},
		      {"posix_bounded", w->posix_bounded.get(), 20}};
	struct Op {
		const char *name;
		Call call;
	} ops[] = {{"stat", do_stat}, {"openat_close", do_open_close}};

	for (const Layer &l : layers)
		for (const Op &op : ops)
			benchmark::RegisterBenchmark(
				(std::string("passthrough/") + l.name + "/" + op.name).c_str(),
				[l, op, ctx = w->ctx](benchmark::State &s) {
					run(s, l.share, ctx, op.call, l.batch);
				});
	return w;
}

} // namespace bench
