/*
 * Sets up a throwaway share, runs the kolvar program against it and gives tests helpers to fill
 * and inspect its tree. The constructor writes a configuration file in a fresh temporary
 * directory, and later commands get that file through -s. Helpers branch on road_: one side works
 * on root_ directly, the other goes through kolvar_ok, which turns a non-zero exit into an
 * exception. snapshot() records what it creates in snapshots_, and the destructor uses that list
 * to clean up.
 */
#include "test_share.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kolvar::clitest {
namespace {

std::string make_temp_dir()
{
	// mkdtemp replaces the X's in place, so the template has to be a writable string and
	// afterwards holds the real name.
	std::string tmpl = (fs::temp_directory_path() / "kolvar-cli-XXXXXX").string();
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	return tmpl;
}

void write_file(const std::string &path, const std::string &content)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
	// Flushing before the check brings buffered write errors, such as a full disk, to light here;
	// a failed open is caught by the same test.
	if (!out.flush())
		throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	std::stringstream s;
	// An empty file sets the fail bit on s, but str() still returns the empty string, so only a
	// failed open is an error.
	s << in.rdbuf();
	return s.str();
}

std::string gmt_label(time_t when)
{
	struct tm tm {};
	gmtime_r(&when, &tm);
	char buf[32];
	// In UTC, 1700000000 gives "@GMT-2023.11.14-22.13.20": 24 characters, which fit the buffer
	// with their terminator.
	strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

// The pid separates concurrent processes and the counter calls within one; the clock makes a clash
// unlikely when a later run gets the same pid.
std::string unique_name()
{
	static std::atomic<unsigned> counter {0};
	return "kolvar-cli-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
	       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

} // namespace

std::string ceph_dir()
{
	const char *dir = getenv("KOLVAR_CEPH_DIR");
	if (dir == nullptr || *dir == '\0' || !fs::exists(fs::path(dir) / "ceph.conf"))
		return {};
	return dir;
}

TestShare::TestShare(Road road) : road_(road), base_(make_temp_dir())
{
	local_ = base_ + "/local";
	fs::create_directory(local_);
	config_ = base_ + "/smb.conf";
	std::string text;
	if (road == Road::local) {
		root_ = base_ + "/share";
		fs::create_directory(root_);
		text = "[share]\n"
		       "path = " + root_ + "\n"
		       "vfs objects = orvane posix\n"
		       "posix:emulate snapshots = yes\n";
	} else {
		std::string dir = ceph_dir();
		std::string client = "ceph:config_file = " + dir + "/ceph.conf\n"
				     "ceph:keyring = " + dir + "/keyring\n"
				     "ceph:user_id = kolvar\n";
		ceph_path_ = "/" + unique_name();
		// The share's directory must exist before a share can point at it, so a temporary
		// configuration exports the file system root and mkdir runs there. The name is passed
		// without its leading slash, relative to that root.
		write_file(config_, "[cephroot]\npath = /\nvfs objects = cephfs\n" + client);
		Outcome made = run_program({KOLVAR_CLI_EXE, "-s", config_, "cephroot", "mkdir",
					    ceph_path_.substr(1)});
		if (made.exit_code != 0)
			throw std::runtime_error("cannot make " + ceph_path_ + ": " + made.err);
		text = "[share]\npath = " + ceph_path_ + "\nvfs objects = orvane cephfs\n" + client;
	}
	// On the cluster road this truncates the bootstrap configuration, leaving [share] as the only
	// section.
	write_file(config_, text);
}

// Snapshots go newest first. Using kolvar() rather than kolvar_ok() means a failed removal, say of
// one the test already dropped, does not throw out of the destructor.
TestShare::~TestShare()
{
	// The cluster keeps the tree (it is thrown away with the cluster), but
	// snapshots count against per-directory limits: drop them.
	for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it)
		kolvar({"snapshot", "rm", it->first, it->second});
	std::error_code ignored;
	fs::remove_all(base_, ignored);
}

std::string TestShare::disk_root() const
{
	if (road_ == Road::local)
		return root_;
	const char *mount = getenv("KOLVAR_CEPH_MOUNT");
	return mount != nullptr && *mount != '\0' ? mount + ceph_path_ : std::string();
}

Outcome TestShare::kolvar(const std::vector<std::string> &args, const Alongside &alongside) const
{
	std::vector<std::string> argv = {KOLVAR_CLI_EXE, "-s", config_, "share"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_program(argv, alongside);
}

std::string TestShare::kolvar_ok(const std::vector<std::string> &args) const
{
	Outcome o = kolvar(args);
	if (o.exit_code != 0) {
		std::string line;
		for (const auto &a : args)
			line += " " + a;
		throw std::runtime_error("kolvar" + line + " failed: " + o.err);
	}
	return o.out;
}

void TestShare::write(const std::string &rel, const std::string &content)
{
	if (road_ == Road::local)
		return write_file(root_ + "/" + rel, content);
	// put takes a local file, so the content passes through a scratch file outside local_,
	// overwritten on each call.
	std::string local = base_ + "/seed";
	write_file(local, content);
	kolvar_ok({"put", local, rel});
}

void TestShare::make_dir(const std::string &rel)
{
	if (road_ == Road::local)
		fs::create_directory(root_ + "/" + rel);
	else
		kolvar_ok({"mkdir", rel});
}

void TestShare::make_symlink(const std::string &target, const std::string &rel)
{
	if (road_ == Road::local)
		fs::create_symlink(target, root_ + "/" + rel);
	else
		kolvar_ok({"ln", "-s", target, rel});
}

void TestShare::remove(const std::string &rel)
{
	if (road_ == Road::local)
		fs::remove(root_ + "/" + rel);
	else
		kolvar_ok({"rm", rel});
}

std::string TestShare::read(const std::string &rel) const
{
	if (road_ == Road::local)
		return read_file(root_ + "/" + rel);
	return kolvar_ok({"cat", rel});
}

std::vector<std::string> TestShare::names(const std::string &rel) const
{
	std::vector<std::string> names;
	if (road_ == Road::local) {
		for (const auto &entry : fs::directory_iterator(root_ + "/" + rel))
			if (entry.path().filename() != ".snap")
				names.push_back(entry.path().filename());
	} else {
		std::istringstream listing(kolvar_ok({"ls", rel}));
		for (std::string line; std::getline(listing, line);)
			names.push_back(line);
	}
	// Directory iteration has no defined order; sorting lets tests compare whole lists.
	std::sort(names.begin(), names.end());
	return names;
}

std::string TestShare::snapshot(const std::string &dir, const std::string &name, time_t when)
{
	if (road_ == Road::ceph) {
		// Snapshots a second apart, so each has a label of its own.
		while (time(nullptr) <= last_snapshot_)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	kolvar_ok({"snapshot", "create", dir, name});
	// Recorded only once creation succeeded, so the destructor does not try to remove a snapshot
	// that was never made.
	snapshots_.emplace_back(dir, name);
	// For "." and "s1" this is ".snap/s1"; for "docs" it is "docs/.snap/s1".
	std::string entry = (dir == "." ? "" : dir + "/") + ".snap/" + name;
	if (road_ == Road::local) {
		std::string btime = std::to_string(when) + ".000000000";
		std::string path = root_ + "/" + entry;
		if (setxattr(path.c_str(), "user.ceph.snap.btime", btime.data(), btime.size(), 0) != 0)
			throw std::runtime_error("cannot set the birth time of " + path);
	} else {
		// The caller's when is replaced by the recorded time. stoll stops at the first non-digit,
		// so any fraction after a dot is dropped.
		when = std::stoll(kolvar_ok({"xattr", entry, "ceph.snap.btime"}));
		last_snapshot_ = when;
	}
	return gmt_label(when);
}

} // namespace kolvar::clitest
