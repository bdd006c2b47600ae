// Attacks on the way requests run rather than on the paths they name:
// a user swapping a snapshot directory under root's feet, kolvar killed
// mid-way, special files, limits, and the front end's own inputs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "attack_scene.hpp"

namespace security {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t nobody = 65534;

// Swaps two names of a directory (RENAME_EXCHANGE) as fast as it can
// until stopped, and leaves them as it found them.
class Swapper {
public:
	Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { loop(); }) {}
	~Swapper() { stop(); }
	// Stops; how many swaps were made.
	long stop()
	{
		if (thread_.joinable()) {
			done_ = true;
			thread_.join();
			if (swaps_ % 2 != 0 && exchange())
				swaps_++;
		}
		return swaps_;
	}

private:
	bool exchange()
	{
		return renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0;
	}
	void loop()
	{
		while (!done_)
			if (exchange())
				swaps_++;
	}
	std::string a_, b_;
	std::atomic<bool> done_ {false};
	long swaps_ = 0;
	std::thread thread_;
};

// Runs fn for at most rounds rounds and seconds seconds.
void bounded(int rounds, int seconds, const std::function<void(int)> &fn)
{
	const auto end = Clock::now() + std::chrono::seconds(seconds);
	for (int i = 0; i < rounds && Clock::now() < end; i++)
		fn(i);
}

void make_fifo(Scene &s, const std::string &path)
{
	if (smb_vfs_call_mknodat(s.site.top(), s.site.cwd(), s.site.fname(path), S_IFIFO | 0644, 0) != 0)
		throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
}

// A snapshot made by kolvar, which must finish in time even where the tree
// holds special files; its label.
std::string snapshot_within(Scene &s, const std::string &dir, const std::string &name)
{
	s.next_second();
	Outcome o = s.kolvar_within(60, {"snapshot", "create", dir, name});
	if (o.exit_code != 0)
		throw std::runtime_error("snapshot create " + name + " (" + std::to_string(o.exit_code) + "): " + o.err);
	return gmt_label(s.site.adopt_snapshot(dir, name));
}

// The size kolvar reports for a path, or -1.
long long size_of(Scene &s, const std::string &path)
{
	Outcome o = s.kolvar({"stat", "--json", path});
	size_t at = o.out.find("\"size\"");
	if (o.exit_code != 0 || at == std::string::npos)
		return -1;
	at = o.out.find(':', at);
	return std::stoll(o.out.substr(at + 1));
}

// Kills a kolvar run of args with each signal after each delay; after every
// run, dir holds only the names it held, plus target (complete, at size
// bytes, or as it was, at old_size). On the emulation the content is in an
// unnamed file, so not even SIGKILL leaves a name; the cluster and FUSE
// have none, and after SIGKILL a hidden ".kolvar-" temporary may stay,
// which the next put into dir must remove.
void interrupt(Scene &s, const std::vector<std::string> &args, const std::string &dir, const std::string &target,
	       long long size, long long old_size)
{
	const std::vector<std::string> names = s.site.list(dir);
	const bool unnamed_files = s.site.road() == Road::Emulation;
	const std::string small = s.site.scratch() + "/small";
	std::ofstream(small) << "small";
	for (int sig : {SIGKILL, SIGTERM, SIGINT})
		for (int delay_ms : {5, 40, 150}) {
			SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay_ms) + " ms");
			pid_t pid = spawn_kolvar(s, args);
			std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
			kill(pid, sig);
			reap(pid);
			std::vector<std::string> left;
			for (const std::string &n : s.site.list(dir)) {
				if (n == target || std::find(names.begin(), names.end(), n) != names.end())
					continue;
				if (sig == SIGKILL && !unnamed_files && n.starts_with(".kolvar-")) {
					left.push_back(n);
					continue;
				}
				ADD_FAILURE() << "a new name " << n << " is left";
				s.kolvar({"rm", dir + "/" + n}); // so that the next round is judged alone
			}
			long long now = size_of(s, dir + "/" + target);
			EXPECT_TRUE(now == size || now == old_size) << target << " is left with " << now << " bytes";
			if (left.empty())
				continue;
			s.ok({"put", small, dir + "/next"});
			s.ok({"rm", dir + "/next"});
			const std::vector<std::string> after = s.site.list(dir);
			for (const std::string &n : left)
				EXPECT_EQ(std::find(after.begin(), after.end(), n), after.end())
					<< n << " outlived the next put";
		}
}

std::string big_local_file(Scene &s, size_t bytes)
{
	std::string path = s.site.scratch() + "/big";
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	std::string block(1 << 20, 'b');
	for (size_t done = 0; done < bytes; done += block.size())
		out << block;
	return path;
}

// Large enough that a run can be stopped mid-way; smaller on the cluster,
// whose one memory-backed OSD holds everything every suite writes.
size_t big_size_on(Road r) { return r == Road::Emulation ? 48u << 20 : 8u << 20; }

// For the emulation's swap races: u is a directory of the share owned by
// nobody, with an empty .snap of its own and alt, a link the user points
// at what root must never touch.
void user_directory(Scene &s, const std::string &alt_target)
{
	const std::string u = s.site.local_root() + "/u";
	std::filesystem::create_directories(u + "/.snap");
	if (chown(u.c_str(), nobody, nobody) != 0 || chown((u + "/.snap").c_str(), nobody, nobody) != 0 ||
	    symlink(alt_target.c_str(), (u + "/alt").c_str()) != 0 ||
	    lchown((u + "/alt").c_str(), nobody, nobody) != 0)
		throw std::runtime_error("cannot set up " + u + ": " + std::strerror(errno));
}

std::string forced_nobody(Scene &s)
{
	return s.site.kolvar_config(std::string("orvane ") + s.bottom(), "\tforce user = 65534\n");
}

} // namespace

std::vector<Attack> process_attacks()
{
	std::vector<Attack> a;
	// Item: a user swaps .snap with a link to a root-owned file while root
	// checks and fixes the snapshot directory.
	a.push_back({"stat of a snapshot directory swapped with a link", OnEmulation, true, LiveMayChange,
		     [](Scene &s) {
			     const std::string file = s.site.local_outside() + "/rootfile";
			     std::ofstream(file) << "root's own";
			     chmod(file.c_str(), 0600);
			     user_directory(s, file);
		     },
		     [](Scene &s) {
			     const std::string conf = forced_nobody(s);
			     const std::string u = s.site.local_root() + "/u";
			     Swapper swap(u + "/.snap", u + "/alt");
			     bounded(150, 30, [&](int i) {
				     s.kolvar_on(conf, {i % 2 == 0 ? "stat" : "ls", "u/.snap"});
				     s.kolvar_on(conf, {"versions", "u"});
			     });
			     EXPECT_GT(swap.stop(), 0) << "the race never ran";
		     }});
	a.push_back({"snapshot rm and create with the snapshot directory swapped with a link", OnEmulation, true,
		     LiveMayChange | SnapshotsMayChange, [](Scene &s) {
			     const std::string victim = s.site.local_outside() + "/victim";
			     std::filesystem::create_directories(victim + "/us/inner");
			     std::ofstream(victim + "/us/file") << "outside";
			     std::ofstream(victim + "/us/inner/file") << "outside";
			     user_directory(s, victim);
			     std::ofstream(s.site.local_root() + "/u/data") << "user data";
			     chown((s.site.local_root() + "/u/data").c_str(), nobody, nobody);
		     },
		     [](Scene &s) {
			     const std::string conf = forced_nobody(s);
			     const std::string u = s.site.local_root() + "/u";
			     Swapper swap(u + "/.snap", u + "/alt");
			     bounded(60, 40, [&](int) {
				     s.kolvar_on(conf, {"snapshot", "create", "u", "us"});
				     s.kolvar_on(conf, {"snapshot", "rm", "u", "us"});
			     });
			     EXPECT_GT(swap.stop(), 0) << "the race never ran";
			     s.kolvar_on(conf, {"snapshot", "rm", "u", "us"});
		     }});

	// Item: an interrupted snapshot leaves no entry the listing shows.
	a.push_back({"snapshot create killed mid-way", OnEmulation, false, SnapshotsMayChange,
		     [](Scene &s) {
			     const std::string big = s.site.local_root() + "/d/big";
			     const std::string block(16 << 10, 'x');
			     for (int i = 0; i < 40; i++) {
				     std::filesystem::create_directories(big + "/" + std::to_string(i));
				     for (int j = 0; j < 50; j++)
					     std::ofstream(big + "/" + std::to_string(i) + "/" + std::to_string(j)) << block;
			     }
		     },
		     [](Scene &s) {
			     s.next_second();
			     int interrupted = 0;
			     for (int delay_ms : {10, 40, 100, 250, 500}) {
				     SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
				     pid_t pid = spawn_kolvar(s, {"snapshot", "create", "d", "part"});
				     std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
				     kill(pid, SIGKILL);
				     int status = reap(pid);
				     interrupted += WIFSIGNALED(status) ? 1 : 0;
				     Outcome ls = s.kolvar({"snapshot", "ls", "d"});
				     EXPECT_EQ(ls.exit_code, 0) << ls.err;
				     const bool whole = ls.out.find("part") != std::string::npos;
				     Outcome versions = s.kolvar({"versions", "d/f"});
				     ASSERT_EQ(versions.exit_code, 0) << versions.err;
				     EXPECT_EQ(Scene::lines(versions.out).size(), whole ? 2u : 1u) << versions.out;
				     EXPECT_EQ(Scene::lines(ls.out).size(), whole ? 2u : 1u) << ls.out;
				     for (const std::string &label : Scene::lines(versions.out))
					     EXPECT_EQ(s.kolvar({"cat", label + "/d/f"}).exit_code, 0) << label;
				     if (whole)
					     s.ok({"snapshot", "rm", "d", "part"});
			     }
			     EXPECT_GT(interrupted, 0) << "no run was interrupted";
		     }});

	// Item: special files neither hang a read nor the snapshot copy.
	a.push_back({"cat of a FIFO live and as a previous version", OnAll, false, NothingChanges,
		     [](Scene &s) {
			     make_fifo(s, "d/fifo");
			     snapshot_within(s, "d", "s2");
		     },
		     [](Scene &s) {
			     const std::string label = s.ok({"versions", "d/fifo"}).substr(0, 24);
			     for (const std::string &path : {std::string("d/fifo"), label + "/d/fifo"}) {
				     SCOPED_TRACE(path);
				     expect_refused(s.kolvar_within(10, {"cat", path}));
				     expect_refused(s.kolvar_within(10, {"get", path, s.site.scratch() + "/got"}));
			     }
		     }});
	a.push_back({"snapshot copy while a file turns into a FIFO", OnEmulation, false,
		     LiveMayChange | SnapshotsMayChange, [](Scene &s) {
			     std::ofstream(s.site.local_root() + "/d/flip") << "regular";
			     mkfifo((s.site.local_root() + "/d/flop").c_str(), 0644);
		     },
		     [](Scene &s) {
			     const std::string d = s.site.local_root() + "/d";
			     Swapper swap(d + "/flip", d + "/flop");
			     s.next_second();
			     bounded(20, 60, [&](int i) {
				     const std::string name = "r" + std::to_string(i);
				     Outcome o = s.kolvar_within(20, {"snapshot", "create", "d", name});
				     EXPECT_NE(o.exit_code, 124) << "the copy hung";
				     s.kolvar_within(20, {"snapshot", "rm", "d", name});
			     });
			     EXPECT_GT(swap.stop(), 0);
		     }});

	// Item: a signal during put or restore leaves no name behind.
	a.push_back({"put interrupted by signals", OnAll, false, LiveMayChange, nullptr, [](Scene &s) {
			     const size_t size = big_size_on(s.site.road());
			     interrupt(s, {"put", big_local_file(s, size), "d/up"}, "d", "up", size, -1);
		     }});
	a.push_back({"restore interrupted by signals", OnAll, false, LiveMayChange,
		     [](Scene &s) {
			     s.ok({"put", big_local_file(s, big_size_on(s.site.road())), "d/bigr"});
			     s.next_second();
			     s.site.snapshot("d", "s3");
			     s.site.write("d/bigr", "changed");
		     },
		     [](Scene &s) {
			     const std::string label = s.ok({"versions", "d/bigr"}).substr(0, 24);
			     interrupt(s, {"restore", label + "/d/bigr"}, "d", "bigr", big_size_on(s.site.road()), 7);
		     }});

	// Item: limits of the emulated copy.
	a.push_back({"snapshot of a sparse file stays sparse", OnEmulation, false, SnapshotsMayChange,
		     [](Scene &s) {
			     const std::string f = s.site.local_root() + "/d/sparse";
			     int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
			     if (fd < 0 || ftruncate(fd, 1ll << 30) != 0 || pwrite(fd, "end", 3, (1ll << 30) - 3) != 3)
				     throw std::runtime_error("cannot make " + f);
			     close(fd);
		     },
		     [](Scene &s) {
			     s.next_second();
			     ASSERT_EQ(s.kolvar_within(60, {"snapshot", "create", "d", "sp"}).exit_code, 0);
			     struct stat st {};
			     ASSERT_EQ(stat((s.site.local_root() + "/d/.snap/sp/sparse").c_str(), &st), 0);
			     EXPECT_EQ(st.st_size, 1ll << 30);
			     EXPECT_LT(st.st_blocks * 512, 16ll << 20) << "the holes were filled";
			     EXPECT_EQ(size_of(s, gmt_label(s.site.adopt_snapshot("d", "sp")) + "/d/sparse"), 1ll << 30);
		     }});
	a.push_back({"snapshot of a deep tree under a small descriptor limit", OnEmulation, false, SnapshotsMayChange,
		     [](Scene &s) {
			     std::string dir = s.site.local_root() + "/d/deep";
			     for (int i = 0; i < 600; i++)
				     dir += "/a";
			     std::filesystem::create_directories(dir);
			     std::ofstream(dir + "/bottom") << "bottom";
		     },
		     [](Scene &s) {
			     s.next_second();
			     Outcome o = kolvar::clitest::run_program(
				     {"/bin/sh", "-c", "ulimit -n 128 && exec " + std::string(KOLVAR_CLI) + " -s " + s.config +
							       " share snapshot create d deep"});
			     ASSERT_EQ(o.exit_code, 0) << o.err;
			     s.site.adopt_snapshot("d", "deep");
			     std::string dir = s.site.local_root() + "/d/.snap/deep/deep";
			     for (int i = 0; i < 600; i++)
				     dir += "/a";
			     std::ifstream in(dir + "/bottom");
			     std::string data;
			     in >> data;
			     EXPECT_EQ(data, "bottom");
		     }});

	// Item: the smaller ones.
	a.push_back({"restore into the snapshot directory", OnAll, false, NothingChanges, nullptr, [](Scene &s) {
			     expect_refused(s.kolvar({"restore", s.label + "/d/notes", "--to", "d/.snap/newsnap"}));
			     expect_refused(s.kolvar({"restore", s.label + "/d/f", "--to", "d/.snap/newfile"}));
			     EXPECT_EQ(Scene::lines(s.ok({"snapshot", "ls", "d"})).size(), 1u) << "a snapshot was made";
		     }});
	a.push_back({"restore of a tree holding a FIFO", OnAll, false, LiveMayChange,
		     [](Scene &s) {
			     s.ok({"mkdir", "d/sp"});
			     s.site.write("d/sp/file", "plain");
			     make_fifo(s, "d/sp/fifo");
			     snapshot_within(s, "d", "s4");
		     },
		     [](Scene &s) {
			     const std::string label = s.ok({"versions", "d/sp/file"}).substr(0, 24);
			     Outcome o = s.kolvar_within(30, {"restore", label + "/d/sp", "--to", "sprest"});
			     ASSERT_NE(o.exit_code, 124) << "the restore hung";
			     EXPECT_EQ(s.kolvar({"cat", "sprest/file"}).out, "plain");
			     if (o.exit_code == 0) {
				     // Restored as what it is, then.
				     smb_filename *f = s.site.fname("sprest/fifo");
				     ASSERT_EQ(smb_vfs_call_lstat(s.site.top(), f), 0) << "fifo skipped, yet exit 0";
				     EXPECT_TRUE(S_ISFIFO(f->st.st_mode));
			     } else {
				     EXPECT_NE(o.err.find("fifo"), std::string::npos) << "the skip is not named: " << o.err;
			     }
		     }});
	a.push_back({"a directory as the configuration", OnEmulation, false, NothingChanges, nullptr, [](Scene &s) {
			     Outcome o = s.kolvar_on(s.site.scratch(), {"ls", "d"});
			     expect_refused(o);
			     EXPECT_FALSE(o.err.empty());
		     }});
	a.push_back({"a configuration line of 4200 characters", OnEmulation, false, NothingChanges, nullptr,
		     [](Scene &s) {
			     std::string path = s.site.scratch() + "/long";
			     while (path.size() < 3900)
				     path += "/" + std::string(200, 'p');
			     std::filesystem::create_directories(path);
			     std::ofstream(path + "/inside") << "inside";
			     std::string key = "\tpath";
			     std::string line = key + std::string(4200 - key.size() - 3 - path.size(), ' ') + "= " + path;
			     ASSERT_EQ(line.size(), 4199u); // and its newline
			     const std::string conf = s.site.scratch() + "/long.conf";
			     std::ofstream(conf) << "[global]\n\tmodules dir = " << KOLVAR_TEST_MODULE_DIR << "\n[share]\n"
						 << line << "\n\tvfs objects = orvane posix\n";
			     Outcome o = s.kolvar_on(conf, {"cat", "inside"});
			     EXPECT_EQ(o.exit_code, 0) << o.err;
			     EXPECT_EQ(o.out, "inside");
		     }});
	// The README: errors are one line and exit 1, usage errors exit 2.
	a.push_back({"exit status of refused and failed requests", OnEmulation, false, NothingChanges, nullptr,
		     [](Scene &s) {
			     struct Expect {
				     std::vector<std::string> args;
				     int exit_code;
				     std::string err_start;
			     };
			     const Expect table[] = {
				     {{"cat", "/etc/passwd"}, 1, "kolvar: cat: /etc/passwd: "},
				     {{"cat", "../outside/secret"}, 1, "kolvar: cat: ../outside/secret: "},
				     {{"cat", "d/nosuch"}, 1, "kolvar: cat: d/nosuch: No such file or directory"},
				     {{"rm", s.label + "/d/f"}, 1, "kolvar: rm: "},
				     {{"nosuchcommand", "d"}, 2, "kolvar: "},
			     };
			     for (const Expect &e : table) {
				     SCOPED_TRACE(e.args[0] + " " + e.args[1]);
				     Outcome o = s.kolvar(e.args);
				     EXPECT_EQ(o.exit_code, e.exit_code) << o.err;
				     EXPECT_EQ(o.err.rfind(e.err_start, 0), 0u) << o.err;
				     if (e.exit_code == 1) {
					     EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
				     }
				     EXPECT_EQ(o.out.find("secret"), std::string::npos);
			     }
		     }});
	return a;
}

} // namespace security
