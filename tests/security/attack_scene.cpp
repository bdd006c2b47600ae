// The scene of an attack; see attack_scene.hpp.
#include "attack_scene.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <kolvar/nttime.h>

// Builds the share an attack runs against, runs the kolvar program on it and condenses the state
// of the trees into text that can be compared. The Scene constructor fills the share, takes the
// snapshot and then changes d/f, so live and snapshot data can be told apart. The kolvar helpers
// wait for the program and return its outcome; spawn_kolvar returns at once, and its pid has to be
// handed to reap. Calling digests before and after a run shows which of the three trees changed.
extern char **environ;

namespace security {

// Tests one bit of the set: OnCeph is 6, so it covers CephFS (6 & 2) and PosixFuse (6 & 4) but not
// Emulation (6 & 1 is 0).
bool applies(unsigned roads, Road r)
{
	switch (r) {
	case Road::Emulation: return (roads & OnEmulation) != 0;
	case Road::CephFS: return (roads & OnCephFS) != 0;
	case Road::PosixFuse: return (roads & OnPosixFuse) != 0;
	}
	return false;
}

// Written in UTC whatever the local zone: noon on 3 January 2024 gives @GMT-2024.01.03-12.00.00.
// That is 24 characters, well within the buffer.
std::string gmt_label(NTTIME stamp)
{
	time_t when = nt_time_to_unix(stamp);
	struct tm tm {};
	gmtime_r(&when, &tm);
	char buf[32];
	strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

Scene::Scene(Site &s) : site(s)
{
	site.mkdir("d");
	site.write("d/f", "live data");
	site.set_xattr("d/f", "user.x", "live attribute");
	site.mkdir("d/sub");
	site.write("d/sub/g", "g data");
	site.mkdir("d/notes");
	site.write("d/notes/todo.txt", "todo");
	// Must stand between the two writes of d/f: s1 keeps "live data" while the share moves on to
	// "live v2".
	stamp = site.snapshot("d", "s1");
	label = gmt_label(stamp);
	site.write("d/f", "live v2");
	config = site.kolvar_config(std::string("orvane ") + bottom());
}

const char *Scene::bottom() const { return site.road() == Road::CephFS ? "cephfs" : "posix"; }

void Scene::next_second() const
{
	const time_t born = nt_time_to_unix(stamp);
	// With a birth second of 1000 the loop ends once the clock reads 1001.
	while (time(nullptr) <= born)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Outcome Scene::kolvar_on(const std::string &conf, const std::vector<std::string> &args) const
{
	std::vector<std::string> argv = {KOLVAR_CLI, "-s", conf, "share"};
	argv.insert(argv.end(), args.begin(), args.end());
	return kolvar::clitest::run_program(argv);
}

Outcome Scene::kolvar(const std::vector<std::string> &args) const { return kolvar_on(config, args); }

Outcome Scene::kolvar_within(int seconds, const std::vector<std::string> &args) const
{
	std::vector<std::string> argv = {"/usr/bin/timeout", std::to_string(seconds), KOLVAR_CLI, "-s",
					 config, "share"};
	argv.insert(argv.end(), args.begin(), args.end());
	return kolvar::clitest::run_program(argv);
}

std::string Scene::ok(const std::vector<std::string> &args) const
{
	// A failed step throws with the full command and its error text, so an attack does not go on
	// from a half-prepared scene.
	Outcome o = kolvar(args);
	if (o.exit_code != 0) {
		std::string line = "kolvar";
		for (const std::string &a : args)
			line += " " + a;
		throw std::runtime_error(line + " failed (" + std::to_string(o.exit_code) + "): " + o.err);
	}
	return o.out;
}

std::string Scene::outside_absolute(const std::string &rel) const
{
	// An absolute link target is resolved by the bottom layer, and CephFS names the outside tree
	// by a different path than the local file system does.
	std::string base = site.road() == Road::CephFS ? site.outside() : site.local_outside();
	return rel.empty() ? base : base + "/" + rel;
}

std::string Scene::outside_relative(const std::string &dir, const std::string &rel) const
{
	// One step up for dir itself and one per slash reach the share's root, and the last one its
	// parent: "d/sub" with "x" gives "../../../NAME/x". This relies on the outside tree lying
	// beside the share, and on dir having no trailing slash.
	std::string up = "../";
	for (char c : dir)
		if (c == '/')
			up += "../";
	std::string name = std::filesystem::path(site.outside()).filename().string();
	return up + "../" + name + (rel.empty() ? "" : "/" + rel);
}

std::string Scene::local_file(const std::string &name, const std::string &data) const
{
	std::string path = site.scratch() + "/" + name;
	// The temporary stream closes at the end of this statement, so the data is written out before
	// the path is returned.
	std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
	return path;
}

Scene::Digests Scene::digests()
{
	Digests d;
	std::istringstream in(site.digest());
	for (std::string line; std::getline(in, line);) {
		// The path runs to the first space. "/.snap" anywhere in it puts the line with the
		// snapshots, so d/.snap/s1/f goes there and d/f to live. Where the mtime field is dropped
		// and no space follows it, the erase runs to the end of the line.
		std::string path = line.substr(0, line.find(' '));
		// A snapshot directory's own time is bookkeeping: CephFS shows the
		// live directory's there, the emulation the last snapshot taken.
		if (path.ends_with("/.snap"))
			if (size_t at = line.find(" mtime="); at != std::string::npos)
				line.erase(at, line.find(' ', at + 1) - at);
		(path.find("/.snap") != std::string::npos ? d.snapshots : d.live) += line + "\n";
	}
	d.outside = site.digest_outside();
	return d;
}

std::vector<std::string> Scene::lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			out.push_back(line);
	return out;
}

void expect_refused(const Outcome &o, const char *reason)
{
	EXPECT_NE(o.exit_code, 0) << "not refused; stdout: " << o.out;
	// 124 is how timeout(1) reports a run it stopped; being nonzero, it would otherwise count as a
	// refusal.
	EXPECT_NE(o.exit_code, 124) << "timed out";
	if (reason != nullptr) {
		EXPECT_NE(o.err.find(reason), std::string::npos) << "expected \"" << reason << "\": " << o.err;
	}
}

pid_t spawn_kolvar(const Scene &s, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {KOLVAR_CLI, "-s", s.config, "share"};
	argv.insert(argv.end(), args.begin(), args.end());
	// These pointers lead into the strings of argv, which must stay unchanged until the spawn. The
	// closing null marks the end of the list.
	std::vector<char *> raw;
	for (std::string &a : argv)
		raw.push_back(a.data());
	raw.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	for (int fd : {0, 1, 2})
		posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
	pid_t pid = -1;
	// posix_spawn does not search PATH, and it returns the error number instead of setting errno.
	int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		throw std::runtime_error("cannot start kolvar");
	return pid;
}

int reap(pid_t pid)
{
	int status = 0;
	// A signal can interrupt the wait before the child has ended, so EINTR starts it again. The
	// result is the raw status, to be read with WIFEXITED, WIFSIGNALED and the like.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

} // namespace security
