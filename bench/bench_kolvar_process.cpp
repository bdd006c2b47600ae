// kolvar as a whole process against the plain tools doing the same job on
// the snapshot directory itself, on the emulation on tmpfs: `versions D/f`
// against `ls D/.snap`, `cat @GMT-…/D/f` against `cat D/.snap/NAME/f`, at
// 10 snapshots (KOLVAR_PROCESS_SNAPSHOTS), and `kolvar --help` alone (its
// start-up), against `true`; and the floor of any such process, a C++
// program on kolvar's runtime that does nothing (process_floor.cpp),
// against `true`. Every round runs both programs once, the order swapping every
// round; the medians over all rounds are compared. Output goes to /dev/null.
// KOLVAR_PROCESS_EXE names another kolvar to run (an older build, to compare).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bench_main.hpp"
#include "measure.hpp"
#include "share.hpp"
#include "snap_tree.hpp"

extern char **environ;

namespace bench {
namespace {

// Run argv to its end with stdout and stderr on /dev/null; dies unless it
// exits 0, so a broken command is never timed as a fast one.
void run_quietly(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t io;
	posix_spawn_file_actions_init(&io);
	posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&io, 1, 2);
	pid_t pid;
	int rc = posix_spawnp(&pid, args[0], &io, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&io);
	if (rc != 0)
		die("cannot run " + argv[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die(argv[0] + " " + argv.back() + " failed");
}

// The label of a birth second, "@GMT-YYYY.MM.DD-HH.MM.SS".
std::string label_of(long long secs)
{
	time_t t = static_cast<time_t>(secs);
	struct tm tm {};
	gmtime_r(&t, &tm);
	char buf[32];
	strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

struct ProcessWorld : World {
	TempDir tmp;
	std::string root = tmp.path() + "/share";
	std::string config = tmp.path() + "/smb.conf";
	std::string dir = "d";
	std::vector<Snapshot> snaps;
};

std::string kolvar_exe()
{
	const char *exe = getenv("KOLVAR_PROCESS_EXE");
	return exe && *exe ? exe : KOLVAR_EXE;
}

std::vector<std::string> kolvar(const ProcessWorld &w, std::vector<std::string> args)
{
	std::vector<std::string> argv = {kolvar_exe(), "-s", w.config, "share"};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

void compare(benchmark::State &state, const std::vector<std::string> &ref,
	     const std::vector<std::string> &subject, const char *ref_name)
{
	Pair pair;
	for (auto _ : state)
		pair.round([&] { run_quietly(ref); }, [&] { run_quietly(subject); });
	pair.report(state, ref_name, "kolvar");
	state.counters["target_ratio"] = 1.5;
}

void start_up(benchmark::State &state)
{
	Pair pair;
	for (auto _ : state)
		pair.round([] { run_quietly({"true"}); }, [] { run_quietly({kolvar_exe(), "--help"}); });
	pair.report(state, "true", "kolvar_help");
	state.counters["target_ms"] = 2.0;
}

void process_floor(benchmark::State &state)
{
	Pair pair;
	for (auto _ : state)
		pair.round([] { run_quietly({"true"}); }, [] { run_quietly({KOLVAR_PROCESS_FLOOR}); });
	pair.report(state, "true", "cxx_floor");
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	auto w = std::make_unique<ProcessWorld>();
	const char *n_text = getenv("KOLVAR_PROCESS_SNAPSHOTS");
	unsigned n = n_text && *n_text ? static_cast<unsigned>(std::stoul(n_text)) : 10;
	if (mkdir(w->root.c_str(), 0755) != 0)
		die("mkdir " + w->root);
	make_tree_dir(w->root + "/" + w->dir);
	{
		Share share(w->root, "posix", Options{{"posix:emulate snapshots", "yes"}});
		take_emulated_snapshots(share, w->root, w->dir, n, 1700000000LL);
	}
	w->snaps = list_snapshots(w->root + "/" + w->dir + "/.snap", "user.ceph.snap.btime");
	std::ofstream(w->config) << "[share]\npath = " << w->root
				 << "\nvfs objects = orvane posix\nposix:emulate snapshots = yes\n";
	const Snapshot &newest = at(w->snaps, Pos::last);
	std::string snapdir = w->root + "/" + w->dir + "/.snap";

	auto *world = w.get();
	int rounds = 400;
	std::string suffix = "/" + std::to_string(n);
	benchmark::RegisterBenchmark(("versions_vs_ls_snap" + suffix).c_str(),
				     [world, snapdir](benchmark::State &s) {
					     compare(s, {"ls", snapdir}, kolvar(*world, {"versions", world->dir + "/f"}),
						     "ls");
				     })
		->Iterations(rounds)
		->Unit(benchmark::kMillisecond);
	std::string token_path = label_of(newest.secs) + "/" + w->dir + "/f";
	benchmark::RegisterBenchmark(("cat_version_vs_cat_snap" + suffix).c_str(),
				     [world, snapdir, newest, token_path](benchmark::State &s) {
					     compare(s, {"cat", snapdir + "/" + newest.name + "/f"},
						     kolvar(*world, {"cat", token_path}), "cat");
				     })
		->Iterations(rounds)
		->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("help_start_up", start_up)->Iterations(rounds)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("cxx_process_floor", process_floor)
		->Iterations(rounds)
		->Unit(benchmark::kMillisecond);
	return w;
}

} // namespace bench
