// The same lookups and listings on a real CephFS cluster, through the cephfs
// layer (libcephfs) and through posix over a ceph-fuse mount, with 10 and
// 100 snapshots (the file system's default limit per directory), against
// the floor of the same libcephfs calls or system calls: stat, and open +
// read, of a previous version of a file and of a directory, and listings.
// The floors make only the calls a lookup needs; the earlier ones (with a
// status read of the snapshot directory before it is listed) are measured
// beside them under old_floor/. And the cephfs layer's own cost per request
// on the live tree (no module above it): a stat, and a 64 KiB read of a
// cached file, against the same libcephfs call on the floor's client.
//
// Needs KOLVAR_CEPH_DIR (a directory holding ceph.conf and keyring for
// client "kolvar", as scripts/ceph-sandbox makes) and, for the posix road,
// KOLVAR_CEPH_MOUNT (where ceph-fuse mounts that file system). Without them
// nothing is registered. The trees live in /orvane-bench of the file system
// and are kept: taking a snapshot per second makes them slow to build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cephfs/libcephfs.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "bench_main.hpp"
#include "floor.hpp"
#include "measure.hpp"
#include "share.hpp"
#include "snap_tree.hpp"

namespace bench {
namespace {

constexpr const char *kTop = "/orvane-bench";
const unsigned kSizes[] = {10, 100};

// The floor's own libcephfs client.
class CephFloor {
public:
	explicit CephFloor(const std::string &dir)
	{
		std::string conf = dir + "/ceph.conf", keyring = dir + "/keyring";
		if (ceph_create(&m_, "kolvar") < 0 || ceph_conf_read_file(m_, conf.c_str()) < 0 ||
		    ceph_conf_set(m_, "keyring", keyring.c_str()) < 0 || ceph_mount(m_, "/") < 0)
			die("cannot mount the file system with libcephfs");
	}
	~CephFloor()
	{
		ceph_unmount(m_);
		ceph_release(m_);
	}
	CephFloor(const CephFloor &) = delete;
	CephFloor &operator=(const CephFloor &) = delete;

	// floor_lookup in libcephfs calls: for a file the failed stat
	// of its own snapshot directory, the listing of dir's with one
	// attribute read per entry up to the match, and the final call.
	int lookup(const std::string &dir, const std::string &file, long long secs, Final final)
	{
		struct ceph_statx stx;
		if (!file.empty()) {
			std::string own = dir + "/" + file + "/.snap";
			if (ceph_statx(m_, own.c_str(), &stx, CEPH_STATX_BASIC_STATS, 0) == 0)
				return -1;
		}
		std::string found = match(dir + "/.snap", secs);
		if (found.empty())
			return -1;
		return final_call(dir + "/.snap/" + found + (file.empty() ? "" : "/" + file), final);
	}

	// The earlier floor_dirent_lookup with a stat at the end: the same with a
	// status read of the snapshot directory before its listing.
	int lookup_old(const std::string &dir, const std::string &file, long long secs)
	{
		struct ceph_statx stx;
		if (!file.empty()) {
			std::string own = dir + "/" + file + "/.snap";
			if (ceph_statx(m_, own.c_str(), &stx, CEPH_STATX_BASIC_STATS, 0) == 0)
				return -1;
		}
		std::string snaps = dir + "/.snap";
		if (ceph_statx(m_, snaps.c_str(), &stx, CEPH_STATX_BASIC_STATS, 0) != 0)
			return -1;
		std::string found = match(snaps, secs);
		if (found.empty())
			return -1;
		return final_call(snaps + "/" + found + (file.empty() ? "" : "/" + file), Final::stat);
	}

	// A stat of a live path, and a read of an open file.
	int stat(const std::string &path)
	{
		struct ceph_statx stx;
		return ceph_statx(m_, path.c_str(), &stx, CEPH_STATX_BASIC_STATS, 0);
	}
	int open_file(const std::string &path) { return ceph_open(m_, path.c_str(), O_RDONLY, 0); }
	int read(int fd, char *buf, size_t n)
	{
		return ceph_read(m_, fd, buf, static_cast<int64_t>(n), 0);
	}
	void close_file(int fd) { ceph_close(m_, fd); }

	// floor_enum in libcephfs calls.
	long enumerate(const std::string &dir, bool labels)
	{
		std::string snaps = dir + "/.snap";
		long count = 0;
		bool ok = each_entry(snaps, [&](const char *name) {
			if (labels && secs_of(snaps + "/" + name) < 0)
				return false;
			count++;
			return true;
		});
		return ok ? count : -1;
	}

	// The entries in listing order with their birth seconds.
	std::vector<Snapshot> list(const std::string &dir)
	{
		std::vector<Snapshot> out;
		std::string snaps = dir + "/.snap";
		each_entry(snaps, [&](const char *name) {
			out.push_back({name, secs_of(snaps + "/" + name)});
			return true;
		});
		return out;
	}

private:
	// The first entry of snaps born in second secs, or "".
	std::string match(const std::string &snaps, long long secs)
	{
		std::string found;
		each_entry(snaps, [&](const char *name) {
			if (secs_of(snaps + "/" + name) != secs)
				return true;
			found = name;
			return false;
		});
		return found;
	}

	int final_call(const std::string &path, Final final)
	{
		if (final == Final::stat) {
			struct ceph_statx stx;
			return ceph_statx(m_, path.c_str(), &stx, CEPH_STATX_BASIC_STATS, 0);
		}
		int flags = final == Final::open_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY;
		int fd = ceph_open(m_, path.c_str(), flags, 0);
		if (fd < 0)
			return -1;
		int rc = 0;
		if (final == Final::open_read) {
			char buf[4096];
			rc = ceph_read(m_, fd, buf, sizeof(buf), 0) < 0 ? -1 : 0;
		}
		ceph_close(m_, fd);
		return rc;
	}

	// fn(name) for each entry but "." and ".." while it returns true;
	// false when a call failed or fn stopped.
	template <typename Fn> bool each_entry(const std::string &path, Fn &&fn)
	{
		ceph_dir_result *d = nullptr;
		if (ceph_opendir(m_, path.c_str(), &d) != 0)
			return false;
		bool ok = true;
		while (struct dirent *de = ceph_readdir(m_, d)) {
			if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
				continue;
			if (!fn(de->d_name)) {
				ok = false;
				break;
			}
		}
		ceph_closedir(m_, d);
		return ok;
	}

	long long secs_of(const std::string &path)
	{
		char buf[33];
		int n = ceph_getxattr(m_, path.c_str(), "ceph.snap.btime", buf, sizeof(buf));
		if (n <= 0 || n >= static_cast<int>(sizeof(buf)))
			return -1;
		buf[n] = '\0';
		return std::strtoll(buf, nullptr, 10);
	}

	ceph_mount_info *m_ = nullptr;
};

struct CephWorld : World {
	std::unique_ptr<CephFloor> cfloor;
	std::unique_ptr<Share> cephfs, posix;
	std::unique_ptr<Share> layer; // the cephfs layer alone
	FloorFs pfloor;
	std::map<unsigned, std::vector<Snapshot>> snaps; // listing order
	MEM_CTX *ctx = memctx_new(nullptr);
	~CephWorld() override
	{
		memctx_free(ctx);
		if (pfloor.root_fd >= 0)
			close(pfloor.root_fd);
	}
};

using LookupFloor = std::function<int(const std::string &, const std::string &, long long, Final)>;
using EnumFloor = std::function<long(const std::string &, bool)>;

// One road: the share and the floors of the same lookups and listings.
struct Road {
	const char *name;
	Share *share;
	LookupFloor lookup;
	EnumFloor enumerate;
	LookupFloor lookup_old;  // stat only
	EnumFloor enumerate_old; // none where the listing floor did not change
};

struct Op {
	const char *name;
	bool file; // of the file f, else of the directory
	Final final;
};

const Op kOps[] = {{"file_stat", true, Final::stat},
		   {"file_open_pread", true, Final::open_read},
		   {"dir_stat", false, Final::stat},
		   {"dir_open", false, Final::open_dir}};

void run_lookup(benchmark::State &state, CephWorld &w, Share &share, const LookupFloor &floor,
		unsigned n, Pos pos, const Op &op)
{
	Frame frame;
	const Snapshot &s = at(w.snaps.at(n), pos);
	std::string dir = "d" + std::to_string(n);
	std::string path = op.file ? dir + "/f" : dir;
	smb_filename *f = fname(w.ctx, path, unix_to_nt_time(static_cast<time_t>(s.secs)));
	files_struct *fsp = make_fsp(w.ctx, share.conn(), path, !op.file);
	const char *file = op.file ? "f" : "";
	if (redirected_call(share, f, fsp, op.final) != 0 ||
	    floor(dir, file, s.secs, op.final) != 0) {
		state.SkipWithError("the lookup fails");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor(dir, file, s.secs, op.final); },
			   [&] { redirected_call(share, f, fsp, op.final); });
	pair.report(state);
	memctx_free(fsp);
	memctx_free(f);
}

void run_enum(benchmark::State &state, CephWorld &w, Share &share, const EnumFloor &floor,
	      unsigned n, bool labels)
{
	Frame frame;
	std::string dir = "d" + std::to_string(n);
	files_struct *fsp = make_fsp(w.ctx, share.conn(), dir, true);
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(w.ctx, sizeof(shadow_copy_data)));
	auto module = [&] {
		int rc = smb_vfs_call_get_shadow_copy_data(share.top(), fsp, sc, labels);
		memctx_free(sc->labels);
		sc->labels = nullptr;
		return rc == 0 ? static_cast<long>(sc->num_volumes) : -1L;
	};
	if (module() != static_cast<long>(n) || floor(dir, labels) != static_cast<long>(n)) {
		state.SkipWithError("the enumeration fails or miscounts");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { floor(dir, labels); }, module);
	pair.report(state);
	memctx_free(sc);
	memctx_free(fsp);
}

// A stat of a live file through the cephfs layer alone.
void run_live_stat(benchmark::State &state, CephWorld &w)
{
	Frame frame;
	std::string path = "d10/f";
	std::string abs = std::string(kTop) + "/" + path;
	smb_filename *f = fname(w.ctx, path);
	if (smb_vfs_call_stat(w.layer->top(), f) != 0 || w.cfloor->stat(abs) != 0) {
		state.SkipWithError("the stat fails");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { w.cfloor->stat(abs); }, [&] { smb_vfs_call_stat(w.layer->top(), f); });
	pair.report(state, "floor", "layer");
	memctx_free(f);
}

// A 64 KiB read of the start of an open, cached file through the cephfs
// layer alone (the file holds 4 KiB: the read is short, the buffer not).
void run_live_read(benchmark::State &state, CephWorld &w)
{
	Frame frame;
	std::string path = "d10/f";
	files_struct *fsp = make_fsp(w.ctx, w.layer->conn(), path, false);
	fsp->fd = smb_vfs_call_openat(w.layer->top(), w.layer->conn()->cwd_fsp, fsp->fsp_name, fsp,
				      O_RDONLY, 0);
	int ffd = w.cfloor->open_file(std::string(kTop) + "/" + path);
	std::vector<char> buf(64 * 1024);
	if (fsp->fd < 0 || ffd < 0 ||
	    smb_vfs_call_pread(w.layer->top(), fsp, buf.data(), buf.size(), 0) <= 0) {
		state.SkipWithError("the read fails");
		return;
	}
	Pair pair;
	for (auto _ : state)
		pair.round([&] { w.cfloor->read(ffd, buf.data(), buf.size()); },
			   [&] { smb_vfs_call_pread(w.layer->top(), fsp, buf.data(), buf.size(), 0); });
	pair.report(state, "floor", "layer");
	smb_vfs_call_close(w.layer->top(), fsp);
	w.cfloor->close_file(ffd);
	memctx_free(fsp);
}

// The trees of the file system, made once and kept.
void ensure_trees(CephWorld &w, const std::string &mount)
{
	for (unsigned n : kSizes) {
		std::string dir = std::string(kTop) + "/d" + std::to_string(n);
		auto have = w.cfloor->list(dir);
		if (have.empty()) {
			if (mount.empty())
				die("no trees in the file system; set KOLVAR_CEPH_MOUNT to make them");
			std::string abs = mount + dir;
			std::string top = mount + kTop;
			mkdir(top.c_str(), 0755);
			make_tree_dir(abs);
			std::fprintf(stderr, "bench: taking %u snapshots of %s, one a second\n", n,
				     abs.c_str());
			take_ceph_snapshots(abs, n);
			have = w.cfloor->list(dir);
		}
		if (have.size() != n)
			die(dir + " holds another number of snapshots than " + std::to_string(n));
		w.snaps[n] = have;
	}
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	const char *dir = std::getenv("KOLVAR_CEPH_DIR");
	const char *mount_env = std::getenv("KOLVAR_CEPH_MOUNT");
	if (dir == nullptr || dir[0] == '\0') {
		std::fprintf(stderr, "bench_ceph: KOLVAR_CEPH_DIR is not set; nothing to run\n");
		return nullptr;
	}
	std::string mount = mount_env != nullptr ? mount_env : "";
	auto w = std::make_unique<CephWorld>();
	w->cfloor = std::make_unique<CephFloor>(dir);
	ensure_trees(*w, mount);

	std::string d(dir);
	w->cephfs = std::make_unique<Share>(kTop, "orvane cephfs",
					    Options{{"ceph:config_file", d + "/ceph.conf"},
						    {"ceph:keyring", d + "/keyring"},
						    {"ceph:user_id", "kolvar"}});
	w->layer = std::make_unique<Share>(kTop, "cephfs",
					   Options{{"ceph:config_file", d + "/ceph.conf"},
						   {"ceph:keyring", d + "/keyring"},
						   {"ceph:user_id", "kolvar"}});
	CephFloor *cf = w->cfloor.get();
	std::vector<Road> roads;
	std::string top(kTop);
	roads.push_back({"cephfs", w->cephfs.get(),
			 [cf, top](const std::string &dir, const std::string &file, long long secs,
				   Final final) { return cf->lookup(top + "/" + dir, file, secs, final); },
			 [cf, top](const std::string &dir, bool labels) {
				 return cf->enumerate(top + "/" + dir, labels);
			 },
			 [cf, top](const std::string &dir, const std::string &file, long long secs,
				   Final) { return cf->lookup_old(top + "/" + dir, file, secs); },
			 nullptr});
	if (!mount.empty()) {
		std::string root = mount + kTop;
		w->posix = std::make_unique<Share>(root, "orvane posix");
		w->pfloor.root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		w->pfloor.root_abs = root;
		w->pfloor.xattr = "ceph.snap.btime";
		FloorFs *pf = &w->pfloor;
		roads.push_back({"posix_ceph_fuse", w->posix.get(),
				 [pf](const std::string &dir, const std::string &file, long long secs,
				      Final final) {
					 return floor_lookup(*pf, dir, file, secs, final);
				 },
				 [pf](const std::string &dir, bool labels) {
					 return floor_enum(*pf, dir, labels);
				 },
				 [pf](const std::string &dir, const std::string &file, long long secs,
				      Final) { return floor_dirent_lookup(*pf, dir, file, secs, Final::stat); },
				 [pf](const std::string &dir, bool labels) {
					 return floor_dirent_enum(*pf, dir, labels);
				 }});
	}

	CephWorld *world = w.get();
	auto add = [](const std::string &name, std::function<void(benchmark::State &)> fn) {
		benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State &s) { fn(s); });
	};
	benchmark::RegisterBenchmark("ceph/cephfs_layer/live_stat",
				     [world](benchmark::State &s) { run_live_stat(s, *world); });
	benchmark::RegisterBenchmark("ceph/cephfs_layer/live_read_64k",
				     [world](benchmark::State &s) { run_live_read(s, *world); });
	for (const Road &road : roads) {
		Share *share = road.share;
		for (unsigned n : kSizes) {
			std::string snaps = "/snaps:" + std::to_string(n);
			for (const Op &op : kOps)
				for (Pos pos : {Pos::first, Pos::middle, Pos::last}) {
					std::string tail = op.name + snaps + "/match:" + pos_name(pos);
					add(std::string("ceph/") + road.name + "/" + tail,
					    [world, share, floor = road.lookup, n, pos, op](auto &s) {
						    run_lookup(s, *world, *share, floor, n, pos, op);
					    });
					if (op.final != Final::stat)
						continue;
					add(std::string("ceph/") + road.name + "/old_floor/" + tail,
					    [world, share, floor = road.lookup_old, n, pos, op](auto &s) {
						    run_lookup(s, *world, *share, floor, n, pos, op);
					    });
				}
			for (bool labels : {true, false}) {
				std::string tail = (labels ? "enum_labels" : "enum_count") + snaps;
				add(std::string("ceph/") + road.name + "/" + tail,
				    [world, share, floor = road.enumerate, n, labels](auto &s) {
					    run_enum(s, *world, *share, floor, n, labels);
				    });
				if (!road.enumerate_old)
					continue;
				add(std::string("ceph/") + road.name + "/old_floor/" + tail,
				    [world, share, floor = road.enumerate_old, n, labels](auto &s) {
					    run_enum(s, *world, *share, floor, n, labels);
				    });
			}
		}
	}
	return w;
}

} // namespace bench
