// What kolvar leaves behind when it is stopped, and what it refuses to
// wait for: signals during put and restore (also run from the shell), even
// SIGKILL where the file system makes unnamed files, leave no name in the
// live directory and the old file whole; FIFOs, sockets and devices are refused
// without blocking; restore never writes into a snapshot directory and
// says when it skipped something. Local emulation (the files are made
// straight on disk).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "terminal.hpp"
#include "test_share.hpp"

namespace fs = std::filesystem;

namespace kolvar::clitest {
namespace {

std::vector<std::string> names_on_disk(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	return names;
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Whether a kolvar temporary is in dir now.
bool temporary_in(const std::string &dir)
{
	for (const auto &e : fs::directory_iterator(dir))
		if (e.path().filename().string().starts_with(".kolvar-"))
			return true;
	return false;
}

// Whether process pid holds open an unnamed file (O_TMPFILE) made in dir:
// the kernel names it "DIR/#INODE (deleted)".
bool unnamed_file_in(pid_t pid, const std::string &dir)
{
	std::error_code ec;
	const std::string prefix = fs::canonical(dir, ec).string() + "/#";
	for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
		std::string target = fs::read_symlink(e.path(), ec).string();
		if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)"))
			return true;
	}
	return false;
}

// Whether the copy into dir is under way: a temporary, named or not, exists.
bool copy_under_way(pid_t pid, const std::string &dir)
{
	return unnamed_file_in(pid, dir) || temporary_in(dir);
}

// Wait (bounded) until cond holds.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return cond();
}

std::string kolvar_exe()
{
	return KOLVAR_CLI_EXE;
}

// put reads its local file from a FIFO the test feeds, so the moment of
// the signal is known: the new content's file exists and the copy is under way.
void interrupted_put(int sig)
{
	SCOPED_TRACE(strsignal(sig));
	TestShare share(Road::local);
	share.make_dir("d");
	share.write("d/f.txt", "old\n");
	const std::string dir = share.root() + "/d";
	const std::string fifo = share.local_dir() + "/feed";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

	Outcome o = run_program(
		{kolvar_exe(), "-s", share.config(), "share", "put", fifo, "d/f.txt"},
		[&](pid_t pid, const std::atomic<bool> &) {
			int fd = open(fifo.c_str(), O_WRONLY);
			std::string chunk(1 << 16, 'x');
			(void)!write(fd, chunk.data(), chunk.size());
			bool seen = wait_for([&] { return copy_under_way(pid, dir); },
					     std::chrono::seconds(10));
			kill(pid, sig);
			if (!seen)
				ADD_FAILURE() << "no temporary appeared";
			// The writer stays open until the program is gone, so only the
			// signal can end the copy.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			close(fd);
		});
	EXPECT_EQ(o.signal, sig) << o.err;
	EXPECT_EQ(names_on_disk(dir), (std::vector<std::string> {"f.txt"}));
	EXPECT_EQ(file_text(dir + "/f.txt"), "old\n");
	EXPECT_EQ(o.err, std::string("kolvar: put: interrupted by ") + strsignal(sig) + "\n");
}

TEST(CliSafety, SignalsDuringPutLeaveNoName)
{
	for (int sig : {SIGTERM, SIGINT, SIGHUP})
		interrupted_put(sig);
}

// In the shell on a terminal, Ctrl-C ends the running put (its temporary
// removed) and the shell reads the next command; SIGTERM ends the shell the
// same clean way.
TEST(CliSafety, CtrlCInTheShellEndsTheCommandNotTheShell)
{
	TestShare share(Road::local);
	share.make_dir("d");
	share.write("d/f.txt", "old\n");
	const std::string dir = share.root() + "/d";
	const std::string fifo = share.local_dir() + "/feed";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Terminal t({kolvar_exe(), "-s", share.config(), "share", "shell"}, share.local_dir());
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "Ctrl-C" : "SIGTERM");
		t.type("put " + fifo + " d/f.txt\n");
		int fd = open(fifo.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		std::string chunk(1 << 16, 'x');
		(void)!write(fd, chunk.data(), chunk.size());
		EXPECT_TRUE(wait_for([&] { return copy_under_way(t.pid(), dir); }, std::chrono::seconds(10)));
		if (round == 0) {
			t.type("\x03");
			EXPECT_TRUE(t.wait_for("kolvar: put: interrupted by Interrupt")) << t.screen();
			EXPECT_TRUE(t.wait_for("share:/> ")) << t.screen();
		} else {
			kill(t.pid(), SIGTERM);
			EXPECT_TRUE(t.wait_for("kolvar: put: interrupted by Terminated")) << t.screen();
			EXPECT_EQ(t.finish(), -1) << t.screen();
		}
		close(fd);
		EXPECT_EQ(names_on_disk(dir), (std::vector<std::string> {"f.txt"}));
		EXPECT_EQ(file_text(dir + "/f.txt"), "old\n");
	}
}

// SIGKILL cannot be caught. On the emulation the content is in an unnamed
// file, so nothing is left; on the cluster (no O_TMPFILE) the hidden
// temporary stays, and the next put into the directory removes it (its
// process is gone).
class CliKill : public testing::TestWithParam<Road> {};

TEST_P(CliKill, DuringPutLeavesNoNameOrOneTheNextPutRemoves)
{
	if (GetParam() == Road::ceph && (!getenv("KOLVAR_CEPH_DIR") || !getenv("KOLVAR_CEPH_MOUNT")))
		GTEST_SKIP() << "KOLVAR_CEPH_DIR and KOLVAR_CEPH_MOUNT are needed";
	TestShare share(GetParam());
	share.make_dir("d");
	const std::string dir = share.disk_root() + "/d";
	const std::string fifo = share.local_dir() + "/feed";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	share.write("d/f.txt", "old\n");
	Outcome o = run_program(
		{kolvar_exe(), "-s", share.config(), "share", "put", fifo, "d/f.txt"},
		[&](pid_t pid, const std::atomic<bool> &) {
			int fd = open(fifo.c_str(), O_WRONLY);
			(void)!write(fd, "partial", 7);
			bool seen = wait_for([&] {
				return GetParam() == Road::local ? unnamed_file_in(pid, dir) : temporary_in(dir);
			}, std::chrono::seconds(10));
			kill(pid, SIGKILL);
			if (!seen)
				ADD_FAILURE() << "the copy was not seen under way";
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			close(fd);
		});
	EXPECT_EQ(o.signal, SIGKILL);
	EXPECT_EQ(file_text(dir + "/f.txt"), "old\n");
	auto names = names_on_disk(dir);
	if (GetParam() == Road::local) {
		EXPECT_EQ(names, (std::vector<std::string> {"f.txt"}));
	} else {
		ASSERT_EQ(names.size(), 2u);
		EXPECT_TRUE(names[0].starts_with(".kolvar-")) << names[0];
	}

	std::ofstream(share.local_dir() + "/small") << "new\n";
	share.kolvar_ok({"put", share.local_dir() + "/small", "d/g.txt"});
	EXPECT_EQ(names_on_disk(dir), (std::vector<std::string> {"f.txt", "g.txt"}));
	EXPECT_EQ(file_text(dir + "/g.txt"), "new\n");
}

std::string road_name(const testing::TestParamInfo<Road> &info)
{
	return info.param == Road::local ? "emulation" : "cluster";
}

INSTANTIATE_TEST_SUITE_P(Local, CliKill, testing::Values(Road::local), road_name);
INSTANTIATE_TEST_SUITE_P(Ceph, CliKill, testing::Values(Road::ceph), road_name);

// Named temporaries of earlier runs (a cluster run killed, a kolvar before
// unnamed files) are removed by the next put when their process is gone,
// and left alone while it still runs.
TEST(CliSafety, NextPutRemovesOnlyTemporariesOfEndedRuns)
{
	TestShare share(Road::local);
	share.make_dir("d");
	const std::string dir = share.root() + "/d";
	const std::string host = [] {
		char h[256] = {};
		gethostname(h, sizeof h - 1);
		std::string s = h;
		for (char &c : s)
			if (c == '-' || c == '/')
				c = '_';
		return s;
	}();
	pid_t ended = fork();
	ASSERT_GE(ended, 0);
	if (ended == 0)
		_exit(0);
	ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
	const std::string dead = ".kolvar-" + host + "-" + std::to_string(ended) + "-3.tmp";
	const std::string alive = ".kolvar-" + host + "-" + std::to_string(getppid()) + "-0.tmp";
	std::ofstream(dir + "/" + dead) << "partial";
	std::ofstream(dir + "/" + alive) << "busy";
	std::ofstream(share.local_dir() + "/small") << "new\n";
	share.kolvar_ok({"put", share.local_dir() + "/small", "d/g.txt"});
	EXPECT_EQ(names_on_disk(dir), (std::vector<std::string> {alive, "g.txt"}));
}

// restore of a large file, signalled once its new content's file exists
// (unnamed here, so SIGKILL leaves nothing either). The copy
// takes a fraction of a second, so a round the copy wins is run again
// (bounded in rounds).
TEST(CliSafety, SignalsDuringRestoreLeaveNoName)
{
	for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		TestShare share(Road::local);
		share.make_dir("d");
		const std::string dir = share.root() + "/d";
		{
			std::ofstream big(dir + "/big", std::ios::binary);
			std::string block(1 << 20, 'v');
			for (int i = 0; i < 256; i++)
				big << block;
		}
		std::string label = share.snapshot("d", "one", 1700000000);
		share.write("d/big", "live\n");

		bool caught = false;
		for (int round = 0; round < 5 && !caught; round++) {
			Outcome o = run_program(
				{kolvar_exe(), "-s", share.config(), "share", "restore",
				 "d/" + label + "/big"},
				[&](pid_t pid, const std::atomic<bool> &ended) {
					if (wait_for([&] { return ended || copy_under_way(pid, dir); },
						     std::chrono::seconds(10)) &&
					    !ended)
						kill(pid, sig);
				});
			if (o.signal == 0) {
				// the copy won: put the live file back and go again
				share.write("d/big", "live\n");
				continue;
			}
			caught = true;
			EXPECT_EQ(o.signal, sig) << o.err;
			EXPECT_EQ(names_on_disk(dir), (std::vector<std::string> {".snap", "big"}));
			EXPECT_EQ(file_text(dir + "/big"), "live\n");
		}
		EXPECT_TRUE(caught) << "every restore ended before the signal";
	}
}

// Special files are refused without blocking, live or as a previous
// version; on the cluster they are made through its mount.
class CliSpecialFiles : public testing::TestWithParam<Road> {};

TEST_P(CliSpecialFiles, RefusedWithoutBlocking)
{
	if (GetParam() == Road::ceph && ceph_dir().empty())
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	TestShare share(GetParam());
	if (share.disk_root().empty())
		GTEST_SKIP() << "KOLVAR_CEPH_MOUNT is not set";
	share.make_dir("d");
	const std::string dir = share.disk_root() + "/d";
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
	ASSERT_EQ(mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::string sock_path = dir + "/sock";
	ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
	strcpy(addr.sun_path, sock_path.c_str());
	ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	std::string label = share.snapshot("d", "one", 1700000000);

	struct Case {
		std::string path;
		std::string type;
	} cases[] = {
		{"d/fifo", "fifo"},
		{"d/" + label + "/fifo", "fifo"},
		{"d/null", "character device"},
		{"d/sock", "socket"},
	};
	for (const auto &c : cases)
		for (const std::string cmd : {"cat", "get"}) {
			SCOPED_TRACE(cmd + " " + c.path);
			std::vector<std::string> argv = {kolvar_exe(), "-s", share.config(), "share",
							  cmd, c.path};
			if (cmd == "get")
				argv.push_back(share.local_dir() + "/out");
			Outcome o = run_program(argv, kill_after(10));
			EXPECT_EQ(o.signal, 0) << "blocked";
			EXPECT_EQ(o.exit_code, 1);
			EXPECT_EQ(o.err, "kolvar: " + cmd + ": " + c.path + ": not a regular file (a " +
						 c.type + "), not read\n");
			EXPECT_FALSE(fs::exists(share.local_dir() + "/out"));
		}
	close(sock);
}

INSTANTIATE_TEST_SUITE_P(Local, CliSpecialFiles, testing::Values(Road::local));
INSTANTIATE_TEST_SUITE_P(Ceph, CliSpecialFiles, testing::Values(Road::ceph));

TEST(CliSafety, RestoreNeverWritesIntoASnapshotDirectory)
{
	TestShare share(Road::local);
	share.make_dir("notes");
	share.write("notes/a.txt", "a\n");
	std::string label = share.snapshot(".", "one", 1700000000);
	for (const std::string to : {".snap/newsnap", "notes/.snap/x", ".snap"}) {
		SCOPED_TRACE(to);
		Outcome o = share.kolvar({"restore", label + "/notes", "--to", to});
		EXPECT_EQ(o.exit_code, 1);
		EXPECT_EQ(o.err, "kolvar: restore: " + to +
					 ": is in a snapshot directory; restore writes to the live tree "
					 "(snapshots are taken with 'snapshot create')\n");
		EXPECT_EQ(names_on_disk(share.root() + "/.snap"), (std::vector<std::string> {"one"}));
		EXPECT_FALSE(fs::exists(share.root() + "/notes/.snap"));
	}
}

TEST(CliSafety, RestoreThatSkipsSaysSoAndFails)
{
	TestShare share(Road::local);
	share.make_dir("d");
	share.write("d/a.txt", "a\n");
	ASSERT_EQ(mkfifo((share.root() + "/d/fifo").c_str(), 0644), 0);
	std::string label = share.snapshot("d", "one", 1700000000);
	Outcome o = share.kolvar({"restore", "d/" + label, "--to", "copy"}, kill_after(10));
	EXPECT_EQ(o.exit_code, 1);
	EXPECT_EQ(o.err, "kolvar: restore: d/" + label + "/fifo: skipped, a fifo is not copied\n"
			 "kolvar: restore: restored 1 file (2 B), 1 directory, 0 links; 1 skipped\n");
	EXPECT_EQ(names_on_disk(share.root() + "/copy"), (std::vector<std::string> {"a.txt"}));
}

} // namespace
} // namespace kolvar::clitest
