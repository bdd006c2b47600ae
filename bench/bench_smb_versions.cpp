// Previous versions over SMB: kolvard over loopback, driven by the compiled
// client of tests/smb/client, on a share whose chain is "orvane posix" with
// the local snapshot emulation on /dev/shm and, given KOLVAR_CEPH_DIR and
// KOLVAR_CEPH_MOUNT, "orvane cephfs" on the sandbox cluster. Trees with 1,
// 10 and 100 snapshots of a directory holding a 64 KiB and a 16 MiB file.
//
// Each case is measured against the same requests on the live file over
// the same daemon, and again through the share's chain in this process
// (kolvar's road, no SMB):
// - list: CREATE, FSCTL_SRV_ENUMERATE_SNAPSHOTS with 16 bytes of output (the
//   counts and the size needed) and again with room, CLOSE; of the file and
//   of its directory. The live reference has a QUERY_INFO (standard
//   information) where each FSCTL is; in the chain, get_shadow_copy_data
//   count-only and then with labels (as kolvard answers the two) against
//   two stats.
// - read: CREATE of the version named by a timewarp context or by a @GMT
//   component, READs of the whole file in 1 MiB requests, CLOSE; in the
//   chain, openat of the stamped path record, preads, close.
//
// Counters: live_ns, version_ns and ratio over SMB; chain_live_ns,
// chain_version_ns and chain_ratio in process; smb_over_chain, what SMB adds
// to the version's own cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <kolvar/memctx.h>
#include <kolvar/nttime.h>
#include <kolvar/services.h>

#include "bench_main.hpp"
#include "measure.hpp"
#include "share.hpp"
#include "smb/codec_snapshots.hpp"
#include "smb_client.hpp"
#include "smb_daemon.hpp"
#include "snap_tree.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
using smbclient::FileId;
using smbclient::SmbClient;

constexpr unsigned kSnapshotCounts[] = {1, 10, 100};
constexpr size_t kSmall = 64 << 10, kLarge = 16 << 20;
constexpr size_t kChunk = 1 << 20;          // what common clients ask per READ
constexpr uint32_t kRoomyOutput = 64 << 10; // what clients ask the second time
constexpr uint32_t kReadData = 0x1, kReadAttributes = 0x80;
constexpr uint32_t kFileOpen = 1, kDirectoryFile = 0x1;
constexpr uint8_t kInfoFile = 1, kFileStandardInformation = 5;
constexpr const char *kCephTop = "/orvane-bench-smb";

// The file contents: what every snapshot holds, and what the live file
// holds after them, so a read that lands on the wrong side is caught.
constexpr uint8_t kVersionByte = 0xa5, kLiveByte = 0x5a;

struct Tree {
	std::string dir;             // relative to the share's root
	std::vector<Snapshot> snaps; // in listing order
};

struct Road {
	std::string name;
	std::string root_local;      // where the files are seen from here
	std::unique_ptr<Share> chain;
	std::map<unsigned, Tree> trees;
};

struct VersionsWorld : World {
	Kolvard daemon;
	std::vector<std::unique_ptr<Road>> roads;
	MEM_CTX *ctx = memctx_new(nullptr);
	~VersionsWorld() override
	{
		// The chains go before the memory they were given.
		roads.clear();
		memctx_free(ctx);
	}
};

std::string file_name(size_t bytes) { return bytes == kSmall ? "small.bin" : "large.bin"; }

void write_file(const std::string &path, size_t bytes, uint8_t fill)
{
	std::vector<char> buf(bytes, static_cast<char>(fill));
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(buf.data(), static_cast<std::streamsize>(bytes));
	if (!f)
		die("writing " + path);
}

std::string gmt_token(long long secs)
{
	time_t t = static_cast<time_t>(secs);
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[32];
	std::strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

// One FSCTL_SRV_ENUMERATE_SNAPSHOTS: (number of snapshots, number returned, array size).
std::array<uint32_t, 3> enumerate(SmbClient &c, const FileId &id, uint32_t max_output)
{
	smb::Bytes out = c.fsctl(id, smb::kFsctlSrvEnumerateSnapshots, max_output);
	if (out.size() < smb::kSnapshotArrayHeader)
		throw std::runtime_error("a short snapshot array");
	return {smb::load32(out.data()), smb::load32(out.data() + 4), smb::load32(out.data() + 8)};
}

// The two-step listing as clients make it; the labels' count.
uint32_t smb_list(SmbClient &c, const std::string &path, bool dir)
{
	FileId id = c.create(path, kReadAttributes, kFileOpen, dir ? kDirectoryFile : 0);
	auto small = enumerate(c, id, smb::kSnapshotArrayMinOutput);
	auto roomy = enumerate(c, id, kRoomyOutput);
	c.close(id);
	if (small[1] != 0 || small[2] != smb::snapshot_array_size(small[0]) || roomy[0] != small[0])
		throw std::runtime_error("the small-then-large listing disagrees with itself");
	return roomy[1];
}

// The live reference: the same four requests, a QUERY_INFO in each FSCTL's place.
void smb_list_live(SmbClient &c, const std::string &path, bool dir)
{
	FileId id = c.create(path, kReadAttributes, kFileOpen, dir ? kDirectoryFile : 0);
	c.query_info(id, kInfoFile, kFileStandardInformation, 24);
	c.query_info(id, kInfoFile, kFileStandardInformation, 24);
	c.close(id);
}

// CREATE (with twrp as a timewarp context when not 0), READs of kChunk
// into buf until its size is read (as clients read up to the size CREATE
// reported), CLOSE; the bytes read.
size_t smb_read(SmbClient &c, const std::string &path, uint64_t twrp, std::span<uint8_t> buf)
{
	FileId id = c.create(path, kReadData | kReadAttributes, kFileOpen, 0, twrp);
	size_t total = 0;
	while (total < buf.size()) {
		size_t n = c.read(id, total, buf.subspan(total, std::min(kChunk, buf.size() - total)));
		if (n == 0)
			break;
		total += n;
	}
	c.close(id);
	return total;
}

// The same through the share's chain: openat of the (stamped) path record,
// preads, close; the bytes read, or -1.
long chain_read(Road &r, MEM_CTX *ctx, const std::string &path, NTTIME twrp, std::span<uint8_t> buf)
{
	Frame frame;
	smb_filename *f = fname(ctx, path, twrp);
	files_struct *fsp = make_fsp(ctx, r.chain->conn(), path, false);
	vfs_handle_struct *top = r.chain->top();
	long total = -1;
	int fd = smb_vfs_call_openat(top, r.chain->conn()->cwd_fsp, f, fsp, O_RDONLY, 0);
	if (fd >= 0) {
		fsp->fd = fd;
		total = 0;
		while (size_t(total) < buf.size()) {
			size_t want = std::min(kChunk, buf.size() - size_t(total));
			ssize_t n = smb_vfs_call_pread(top, fsp, buf.data() + total, want, total);
			if (n <= 0) {
				total = n < 0 ? -1 : total;
				break;
			}
			total += n;
		}
		smb_vfs_call_close(top, fsp);
	}
	memctx_free(fsp);
	memctx_free(f);
	return total;
}

// get_shadow_copy_data as kolvard asks for the two steps: the count alone,
// then the labels; the count, or -1.
long chain_list(Road &r, MEM_CTX *ctx, const std::string &path, bool dir)
{
	Frame frame;
	files_struct *fsp = make_fsp(ctx, r.chain->conn(), path, dir);
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(ctx, sizeof(shadow_copy_data)));
	long got = 0;
	for (bool labels : {false, true}) {
		if (got < 0)
			break;
		got = smb_vfs_call_get_shadow_copy_data(r.chain->top(), fsp, sc, labels) == 0
			      ? static_cast<long>(sc->num_volumes)
			      : -1;
		memctx_free(sc->labels);
		sc->labels = nullptr;
	}
	memctx_free(sc);
	memctx_free(fsp);
	return got;
}

void chain_list_live(Road &r, MEM_CTX *ctx, const std::string &path)
{
	Frame frame;
	for (int step = 0; step < 2; step++) {
		smb_filename *f = fname(ctx, path);
		smb_vfs_call_stat(r.chain->top(), f);
		memctx_free(f);
	}
}

// Both pairs, one round each per iteration, and the counters.
template <typename SmbLive, typename SmbVersion, typename ChainLive, typename ChainVersion>
void measure(benchmark::State &state, SmbLive &&smb_live, SmbVersion &&smb_version,
	     ChainLive &&chain_live, ChainVersion &&chain_version)
{
	Pair smb, chain;
	for (auto _ : state) {
		smb.round(smb_live, smb_version);
		chain.round(chain_live, chain_version);
	}
	smb.report(state, "live", "version");
	state.counters["chain_live_ns"] = chain.ref_ns();
	state.counters["chain_version_ns"] = chain.subject_ns();
	state.counters["chain_ratio"] = chain.ref_ns() > 0 ? chain.subject_ns() / chain.ref_ns() : 0;
	state.counters["smb_over_chain"] = chain.subject_ns() > 0 ? smb.subject_ns() / chain.subject_ns() : 0;
}

void list_case(benchmark::State &state, VersionsWorld &w, Road &r, unsigned n, bool dir)
{
	SmbClient c(w.daemon.logon(false, smb::crypto::Cipher::none));
	c.tree_connect("\\\\127.0.0.1\\" + r.name);
	const Tree &t = r.trees.at(n);
	std::string path = dir ? t.dir : t.dir + "/" + file_name(kSmall);
	if (smb_list(c, path, dir) != n || chain_list(r, w.ctx, path, dir) != long(n)) {
		state.SkipWithError("the listing fails or miscounts");
		return;
	}
	measure(state, [&] { smb_list_live(c, path, dir); }, [&] { smb_list(c, path, dir); },
		[&] { chain_list_live(r, w.ctx, path); }, [&] { chain_list(r, w.ctx, path, dir); });
	state.counters["snapshots"] = n;
}

enum class Form { timewarp, gmt };

void read_case(benchmark::State &state, VersionsWorld &w, Road &r, unsigned n, Form form, size_t bytes)
{
	SmbClient c(w.daemon.logon(false, smb::crypto::Cipher::none));
	c.tree_connect("\\\\127.0.0.1\\" + r.name);
	const Tree &t = r.trees.at(n);
	const Snapshot &s = at(t.snaps, Pos::middle);
	const NTTIME twrp = unix_to_nt_time(static_cast<time_t>(s.secs));
	const std::string live = t.dir + "/" + file_name(bytes);
	const std::string version =
		form == Form::gmt ? t.dir + "/" + gmt_token(s.secs) + "/" + file_name(bytes) : live;
	const uint64_t smb_twrp = form == Form::timewarp ? twrp : 0;
	std::vector<uint8_t> buf(bytes);

	// The version holds the snapshot's bytes and the live file its own.
	auto holds = [&](size_t got, uint8_t fill) {
		return got == bytes && std::all_of(buf.begin(), buf.end(), [fill](uint8_t b) { return b == fill; });
	};
	if (!holds(smb_read(c, version, smb_twrp, buf), kVersionByte) ||
	    !holds(smb_read(c, live, 0, buf), kLiveByte) ||
	    !holds(static_cast<size_t>(chain_read(r, w.ctx, live, twrp, buf)), kVersionByte) ||
	    !holds(static_cast<size_t>(chain_read(r, w.ctx, live, 0, buf)), kLiveByte)) {
		state.SkipWithError("a read fails or lands on the wrong version");
		return;
	}
	measure(state, [&] { smb_read(c, live, 0, buf); }, [&] { smb_read(c, version, smb_twrp, buf); },
		[&] { chain_read(r, w.ctx, live, 0, buf); }, [&] { chain_read(r, w.ctx, live, twrp, buf); });
	state.counters["MiB_per_s_version"] =
		double(bytes) / (1 << 20) / (state.counters["version_ns"] / 1e9);
}

// The emulation's trees: files with the versions' bytes, n snapshots taken
// through the bottom layer, then the live bytes.
void make_emulated_trees(Road &r)
{
	for (unsigned n : kSnapshotCounts) {
		Tree t;
		t.dir = "d" + std::to_string(n);
		std::string abs = r.root_local + "/" + t.dir;
		fs::create_directory(abs);
		for (size_t bytes : {kSmall, kLarge})
			write_file(abs + "/" + file_name(bytes), bytes, kVersionByte);
		take_emulated_snapshots(*r.chain, r.root_local, t.dir, n,
					1700000000LL + 1000LL * n);
		for (size_t bytes : {kSmall, kLarge})
			write_file(abs + "/" + file_name(bytes), bytes, kLiveByte);
		t.snaps = list_snapshots(abs + "/.snap", "user.ceph.snap.btime");
		r.trees[n] = std::move(t);
	}
}

// The cluster's trees under kCephTop, made on the mount once (one snapshot
// a second) and reused by later runs.
void make_ceph_trees(Road &r)
{
	for (unsigned n : kSnapshotCounts) {
		Tree t;
		t.dir = "d" + std::to_string(n);
		std::string abs = r.root_local + "/" + t.dir;
		std::error_code ec;
		size_t have = fs::exists(abs + "/.snap", ec)
				      ? static_cast<size_t>(std::distance(fs::directory_iterator(abs + "/.snap"),
									  fs::directory_iterator()))
				      : 0;
		if (have != n) {
			// A tree left unfinished by an earlier run: its snapshots first.
			for (auto &e : fs::directory_iterator(abs + "/.snap", ec))
				::rmdir(e.path().c_str());
			fs::remove_all(abs, ec);
			fs::create_directories(abs);
			for (size_t bytes : {kSmall, kLarge})
				write_file(abs + "/" + file_name(bytes), bytes, kVersionByte);
			take_ceph_snapshots(abs, n);
			for (size_t bytes : {kSmall, kLarge})
				write_file(abs + "/" + file_name(bytes), bytes, kLiveByte);
		}
		t.snaps = list_snapshots(abs + "/.snap", "ceph.snap.btime");
		r.trees[n] = std::move(t);
	}
}

std::string share_section(const std::string &name, const std::string &path, const Options &opts,
			  const std::string &chain)
{
	std::string s = "[" + name + "]\npath = " + path + "\nvfs objects = " + chain + "\n";
	for (const auto &[k, v] : opts)
		s += k + " = " + v + "\n";
	return s + "\n";
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<VersionsWorld>();
	std::string sections;

	auto emu = std::make_unique<Road>();
	emu->name = "emulation";
	emu->root_local = (w->daemon.dir() / "share").string();
	fs::create_directory(emu->root_local);
	Options emu_opts{{"posix:emulate snapshots", "yes"}};
	emu->chain = std::make_unique<Share>(emu->root_local, "orvane posix", emu_opts);
	make_emulated_trees(*emu);
	sections += share_section(emu->name, emu->root_local, emu_opts, "orvane posix");
	w->roads.push_back(std::move(emu));

	const char *ceph_dir = std::getenv("KOLVAR_CEPH_DIR");
	const char *ceph_mount = std::getenv("KOLVAR_CEPH_MOUNT");
	if (ceph_dir != nullptr && ceph_mount != nullptr && *ceph_dir && *ceph_mount) {
		auto ceph = std::make_unique<Road>();
		ceph->name = "cephfs";
		ceph->root_local = std::string(ceph_mount) + kCephTop;
		fs::create_directories(ceph->root_local);
		std::string d = ceph_dir;
		Options ceph_opts{{"ceph:config_file", d + "/ceph.conf"},
				  {"ceph:keyring", d + "/keyring"},
				  {"ceph:user_id", "kolvar"}};
		make_ceph_trees(*ceph);
		ceph->chain = std::make_unique<Share>(kCephTop, "orvane cephfs", ceph_opts);
		sections += share_section(ceph->name, kCephTop, ceph_opts, "orvane cephfs");
		w->roads.push_back(std::move(ceph));
	}
	w->daemon.start(sections);

	VersionsWorld *world = w.get();
	for (auto &road : w->roads) {
		Road *r = road.get();
		for (unsigned n : kSnapshotCounts) {
			std::string snaps = "/snaps:" + std::to_string(n);
			for (bool dir : {false, true})
				benchmark::RegisterBenchmark(
					("versions/" + r->name + "/list/" + (dir ? "dir" : "file") + snaps).c_str(),
					[=](benchmark::State &s) { list_case(s, *world, *r, n, dir); })
					->Iterations(100)
					->Unit(benchmark::kMicrosecond);
			for (Form form : {Form::timewarp, Form::gmt})
				for (size_t bytes : {kSmall, kLarge})
					benchmark::RegisterBenchmark(
						("versions/" + r->name + "/read/" +
						 (form == Form::gmt ? "gmt_name" : "timewarp") + "/" +
						 (bytes == kSmall ? "64KiB" : "16MiB") + snaps)
							.c_str(),
						[=](benchmark::State &s) { read_case(s, *world, *r, n, form, bytes); })
						->Iterations(bytes == kSmall ? 100 : 20)
						->Unit(benchmark::kMicrosecond);
		}
	}
	return w;
}

} // namespace bench
