// The entries of a directory's snapshot directory: its own snapshots and,
// as "_NAME_INODE", its ancestors'. Each carries a birth time (the
// "ceph.snap.btime" attribute), from which its previous-version label comes.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "share.hpp"

namespace kolvar::cli {

struct SnapshotEntry {
	std::string name;                 // as the snapshot directory lists it
	std::optional<struct timespec> born;
	std::string label() const;        // "@GMT-…", empty without a birth time
	bool inherited() const;           // an ancestor's "_NAME_INODE"
	std::string own_name() const;     // NAME of an ancestor's entry, else name
};

// The snapshot directory of dir (a share path).
SharePath snapdir_of(Share &share, const SharePath &dir);

// Entries oldest first (then by name); a missing snapshot directory has none.
std::vector<SnapshotEntry> list_snapshots(Share &share, const SharePath &dir);

// The birth time an entry carries, or nothing.
std::optional<struct timespec> birth_time(Share &share, const SharePath &entry);

} // namespace kolvar::cli
