// kolvar restore of a 5000-file tree against cp -a of the same tree on the
// same file system: the emulation on a local directory, and (given
// KOLVAR_CEPH_DIR and KOLVAR_CEPH_MOUNT) the cephfs road against cp -a over
// the mount. Both copy from the snapshot (cp -a reads the snapshot
// directory itself) into a new directory that is removed, untimed, before
// every round; the order of the two swaps every round and the medians are
// compared. Neither flushes to stable storage (restore only with --sync).
//
//   KOLVAR_BENCH_DIR     where the local tree is made (default /tmp)
//   KOLVAR_RESTORE_FILES number of files (default 5000), spread over
//                        directories of 100
//   KOLVAR_RESTORE_KIB   the largest file in KiB (default 64; sizes cycle
//                        from 0 up to it)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bench_main.hpp"

extern char **environ;
namespace fs = std::filesystem;

namespace bench {
namespace {

std::string env_or(const char *name, const char *def)
{
	const char *v = getenv(name);
	return v && *v ? v : def;
}

void run(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
		throw std::runtime_error("cannot run " + argv[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

void make_tree(const std::string &root, unsigned files, unsigned max_kib)
{
	fs::create_directories(root);
	std::string block(1024, 'k');
	for (unsigned i = 0; i < files; i++) {
		std::string dir = root + "/d" + std::to_string(i / 100);
		if (i % 100 == 0)
			fs::create_directory(dir);
		std::ofstream out(dir + "/f" + std::to_string(i), std::ios::binary);
		unsigned kib = max_kib == 0 ? 0 : i % (max_kib + 1);
		for (unsigned k = 0; k < kib; k++)
			out << block;
	}
}

double median(std::vector<double> v)
{
	std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
	return v[v.size() / 2];
}

// One road: a share to restore through, the snapshot's directory for cp -a,
// and where the two copies go.
struct Road {
	std::string config, share, label;
	std::string snapshot_dir;  // cp -a's source
	std::string base;          // the live directory both copy into
};

void compare(benchmark::State &state, const Road &road)
{
	std::vector<double> cp_s, kolvar_s;
	bool flip = false;
	auto timed = [](const std::vector<std::string> &argv) {
		auto start = std::chrono::steady_clock::now();
		run(argv);
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	};
	for (auto _ : state) {
		fs::remove_all(road.base + "/by-cp");
		fs::remove_all(road.base + "/by-kolvar");
		auto cp = [&] { cp_s.push_back(timed({"cp", "-a", road.snapshot_dir, road.base + "/by-cp"})); };
		auto restore = [&] {
			kolvar_s.push_back(timed({KOLVAR_EXE, "-s", road.config, road.share, "restore",
						  road.label + "/tree", "--to", "by-kolvar"}));
		};
		if (flip) {
			restore();
			cp();
		} else {
			cp();
			restore();
		}
		flip = !flip;
		state.SetIterationTime(kolvar_s.back());
	}
	double c = median(cp_s), k = median(kolvar_s);
	state.counters["cp_a_s"] = c;
	state.counters["kolvar_s"] = k;
	state.counters["ratio"] = c > 0 ? k / c : 0;
	state.counters["target_ratio"] = 2.0;
	fs::remove_all(road.base + "/by-cp");
	fs::remove_all(road.base + "/by-kolvar");
}

struct RestoreWorld : World {
	std::string scratch;
	Road local, ceph;
	~RestoreWorld() override
	{
		std::error_code ignored;
		if (!ceph.base.empty()) {
			// the snapshot first: a tree holding one cannot be removed
			try {
				run({KOLVAR_EXE, "-s", ceph.config, "share", "snapshot", "rm", "tree", "bench"});
			} catch (const std::exception &) {
			}
			fs::remove_all(ceph.base, ignored);
		}
		if (!scratch.empty())
			fs::remove_all(scratch, ignored);
	}
};

std::string label_of(const std::string &config, const std::string &share)
{
	std::string out = fs::temp_directory_path() / ("kolvar-bench-label-" + std::to_string(getpid()));
	std::string cmd = std::string(KOLVAR_EXE) + " -s '" + config + "' " + share +
			  " versions tree > '" + out + "'";
	if (system(cmd.c_str()) != 0)
		throw std::runtime_error("versions failed");
	std::ifstream in(out);
	std::string label;
	std::getline(in, label);
	fs::remove(out);
	return label;
}

// Snapshot "bench" of the road's tree; base is where the share's root is
// seen as a local directory (cp -a's side).
void take_snapshot(Road &road, const std::string &base)
{
	road.share = "share";
	run({KOLVAR_EXE, "-s", road.config, "share", "snapshot", "create", "tree", "bench"});
	road.label = label_of(road.config, "share");
	road.snapshot_dir = base + "/tree/.snap/bench";
	road.base = base;
}

void register_road(const char *name, const Road &road, int rounds)
{
	benchmark::RegisterBenchmark(name, [&road](benchmark::State &s) { compare(s, road); })
		->UseManualTime()
		->Iterations(rounds)
		->Unit(benchmark::kMillisecond);
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<RestoreWorld>();
	unsigned files = static_cast<unsigned>(std::stoul(env_or("KOLVAR_RESTORE_FILES", "5000")));
	unsigned kib = static_cast<unsigned>(std::stoul(env_or("KOLVAR_RESTORE_KIB", "64")));

	std::string tmpl = env_or("KOLVAR_BENCH_DIR", "/tmp") + "/kolvar-restore-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	w->scratch = tmpl;
	std::string root = w->scratch + "/share";
	make_tree(root + "/tree", files, kib);
	w->local.config = w->scratch + "/smb.conf";
	std::ofstream(w->local.config) << "[share]\npath = " << root
				       << "\nvfs objects = orvane posix\nposix:emulate snapshots = yes\n";
	take_snapshot(w->local, root);
	register_road("restore_vs_cp_a/emulation", w->local, 5);

	std::string ceph_dir = env_or("KOLVAR_CEPH_DIR", ""), mount = env_or("KOLVAR_CEPH_MOUNT", "");
	if (!ceph_dir.empty() && !mount.empty()) {
		std::string name = "kolvar-restore-" + std::to_string(getpid());
		std::string there = mount + "/" + name;
		fs::create_directory(there);
		// the local tree's own snapshot directory is not copied
		fs::create_directory(there + "/tree");
		for (const auto &e : fs::directory_iterator(root + "/tree"))
			if (e.path().filename() != ".snap")
				run({"cp", "-a", e.path().string(), there + "/tree/"});
		w->ceph.config = w->scratch + "/ceph.conf";
		std::ofstream(w->ceph.config)
			<< "[share]\npath = /" << name << "\nvfs objects = orvane cephfs\n"
			<< "ceph:config_file = " << ceph_dir << "/ceph.conf\nceph:keyring = " << ceph_dir
			<< "/keyring\nceph:user_id = kolvar\n";
		take_snapshot(w->ceph, there);
		register_road("restore_vs_cp_a/cephfs", w->ceph, 3);
	}
	return w;
}

} // namespace bench
