/*
 * Builds directories to snapshot, takes the snapshots and reads them back as a list. make_tree_dir
 * comes first; then either the share's bottom layer makes the entries and an extended attribute
 * fixes their birth times, or mkdir does on a mount where the clock decides. list_snapshots yields
 * the vector from which at picks by position.
 */
#include "snap_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <kolvar/services.h>

#include "share.hpp"

namespace bench {

void make_tree_dir(const std::string &dir_abs)
{
	if (mkdir(dir_abs.c_str(), 0755) != 0 && errno != EEXIST)
		die("mkdir " + dir_abs + ": " + std::strerror(errno));
	std::ofstream(dir_abs + "/f") << std::string(4096, 'x');
}

void take_emulated_snapshots(Share &share, const std::string &root_abs,
			     const std::string &dir, unsigned n, long long base)
{
	vfs_handle_struct *handle = share.bottom();
	share.allow_snapshot_changes(true);
	MEM_CTX *ctx = memctx_new(nullptr);
	for (unsigned i = 0; i < n; i++) {
		char name[16];
		std::snprintf(name, sizeof(name), "s%05u", i);
		std::string rel = dir + "/.snap/" + name;
		if (smb_vfs_call_mkdirat(handle, handle->conn->cwd_fsp, fname(ctx, rel), 0755) != 0)
			die("snapshot " + rel + ": " + std::strerror(errno));
		char btime[40];
		// With base 1000, the entry for i = 2 gets "1002.250000000", so neighbours lie exactly one
		// second apart.
		int len = std::snprintf(btime, sizeof(btime), "%lld.%09d", base + i, 250000000);
		std::string abs = root_abs + "/" + rel;
		if (setxattr(abs.c_str(), "user.ceph.snap.btime", btime, static_cast<size_t>(len), 0) != 0)
			die("setxattr " + abs + ": " + std::strerror(errno));
	}
	memctx_free(ctx);
	share.allow_snapshot_changes(false);
}

void take_ceph_snapshots(const std::string &dir_abs, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		// One snapshot per second, so each has a birth second of its own.
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		// Aims 20 ms past the next full second: at .300 s the wait is 720000000 ns. At .000 s it
		// is 1020000000 ns, hence the split into seconds and nanoseconds.
		long ns = 1000000000L - now.tv_nsec + 20000000L;
		struct timespec wait = {ns / 1000000000L, ns % 1000000000L};
		if (i > 0)
			nanosleep(&wait, nullptr);
		char name[16];
		std::snprintf(name, sizeof(name), "s%05u", i);
		std::string snap = dir_abs + "/.snap/" + name;
		if (mkdir(snap.c_str(), 0755) != 0)
			die("mkdir " + snap + ": " + std::strerror(errno));
	}
}

std::vector<Snapshot> list_snapshots(const std::string &snapdir_abs, const char *xattr)
{
	std::vector<Snapshot> out;
	DIR *d = opendir(snapdir_abs.c_str());
	if (d == nullptr)
		die("opendir " + snapdir_abs + ": " + std::strerror(errno));
	while (struct dirent *de = readdir(d)) {
		if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
			continue;
		std::string path = snapdir_abs + "/" + de->d_name;
		// getxattr adds no terminator; the zeroed last byte, kept out of the read, ends the text.
		char buf[64] = {};
		if (getxattr(path.c_str(), xattr, buf, sizeof(buf) - 1) < 0)
			die("getxattr " + path + ": " + std::strerror(errno));
		// strtoll stops at the '.', so "1002.250000000" gives 1002.
		out.push_back({de->d_name, std::strtoll(buf, nullptr, 10)});
	}
	closedir(d);
	return out;
}

const char *pos_name(Pos p)
{
	switch (p) {
	case Pos::first:
		return "first";
	case Pos::middle:
		return "middle";
	case Pos::last:
		return "last";
	}
	return "?";
}

const Snapshot &at(const std::vector<Snapshot> &snaps, Pos p)
{
	switch (p) {
	case Pos::first:
		return snaps.front();
	case Pos::middle:
		// Index 2 for four entries as for five. snaps must not be empty, and the reference is
		// valid only while the vector is.
		return snaps[snaps.size() / 2];
	case Pos::last:
		break;
	}
	return snaps.back();
}

} // namespace bench
