// Trees of snapshots to benchmark on.
//
// A tree is a directory DIR holding one file "f" of 4 KiB, with n snapshots
// of DIR, each with a birth time in a second of its own, so that any one of
// them can be the match of a lookup.
#pragma once

#include <string>
#include <vector>

#include <kolvar/vfs.h>

#include "share.hpp"

namespace bench {

struct Snapshot {
	std::string name;
	long long secs = 0; // whole seconds of its birth time
};

// DIR (absolute) with its file, made on disk.
void make_tree_dir(const std::string &dir_abs);

// Takes n snapshots of dir (relative to the share's root) through the bottom
// layer of share, a posix layer emulating snapshots (mkdir dir/.snap/sNNNNN), and
// sets the birth time of the i-th, where the emulation keeps it, to base + i.
void take_emulated_snapshots(Share &share, const std::string &root_abs,
			     const std::string &dir, unsigned n, long long base);

// Takes n snapshots of DIR on a CephFS mount, one per second of the clock.
void take_ceph_snapshots(const std::string &dir_abs, unsigned n);

// The entries of a snapshot directory in the order a listing yields them,
// with the birth times read from the attribute xattr.
std::vector<Snapshot> list_snapshots(const std::string &snapdir_abs, const char *xattr);

// The entry a lookup finds first, in the middle or last of a listing.
enum class Pos { first, middle, last };
const char *pos_name(Pos p);
const Snapshot &at(const std::vector<Snapshot> &snaps, Pos p);

} // namespace bench
