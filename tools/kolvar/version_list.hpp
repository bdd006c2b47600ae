// The previous versions of a path as a person asks for them: newest first,
// one per snapshot (the labels of one snapshot seen through several
// entries folded into one), only those in which the path exists, and found
// for a path the live tree no longer has.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "share.hpp"

namespace kolvar::cli {

struct Version {
	std::string label;       // "@GMT-…"
	time_t when = 0;
	std::string snapshot;    // the snapshot's name, as the directory lists it
	SharePath path;          // the path in this version
	struct stat st {};       // its status there
};

// Versions of path (its stamp ignored), newest first.
std::vector<Version> versions_of(Share &share, const SharePath &path);

// The labels the chain reports for path's live object (or the nearest
// existing directory above it), each once, in the chain's order.
std::vector<std::string> chain_labels(Share &share, const SharePath &path);

// Whether a version differs from the next newer state (newer, the live
// object, or nothing): by status, and by content when status is the same.
bool differs(Share &share, const Version &v, const std::optional<struct stat> &newer_st,
	     const SharePath &newer);

// A version named some other way than by its token: a snapshot name,
// "latest", "latest~N", or a local time ("2023-11-14 23:00[:00]" or with a
// "T") meaning the newest version at or before it. The token of that
// version of path; PathRefused when there is none.
std::string resolve_version(Share &share, const SharePath &path, const std::string &selector);

} // namespace kolvar::cli
