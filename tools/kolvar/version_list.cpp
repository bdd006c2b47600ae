#include "version_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <vector>

#include "gmt_token.hpp"
#include "snapshots.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

// The nearest object of path's live tree that exists: path itself, or the
// closest directory above it.
SharePath nearest_live(Share &share, const SharePath &path, bool &is_dir)
{
	SharePath live = live_of(path);
	for (;;) {
		if (auto st = vfs_lstat_if_exists(share, live)) {
			// a link counts as what it points to, as the host opens it
			auto followed = vfs_stat(share, live);
			is_dir = S_ISDIR(followed.st_mode);
			return live;
		}
		if (live.is_root())
			fail(ENOENT, path);
		live.rel = parent_rel(live.rel);
		live.shown = live.rel;
	}
}

// The directory whose snapshot directory lists path's versions.
SharePath listing_dir(const SharePath &object, bool is_dir)
{
	if (is_dir)
		return object;
	SharePath dir = object;
	dir.rel = parent_rel(object.rel);
	return dir;
}

bool same_status(const struct stat &a, const struct stat &b)
{
	return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       (a.st_mode & 07777) == (b.st_mode & 07777) && a.st_uid == b.st_uid &&
	       a.st_gid == b.st_gid;
}

// "YYYY-MM-DD HH:MM[:SS]" or with 'T', local time.
std::optional<time_t> parse_local_time(const std::string &text)
{
	for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
				   "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
		struct tm tm {};
		const char *end = strptime(text.c_str(), format, &tm);
		if (end != nullptr && *end == '\0') {
			tm.tm_isdst = -1;
			return mktime(&tm);
		}
	}
	return std::nullopt;
}

// path below dir ("" for dir itself), for a path that lies below it.
std::string below(const SharePath &dir, const SharePath &path)
{
	if (dir.is_root())
		return path.is_root() ? std::string() : path.rel;
	return path.rel == dir.rel ? std::string() : path.rel.substr(dir.rel.size() + 1);
}

} // namespace

namespace {

// The labels the chain reports for object, the nearest live object of path.
std::vector<std::string> labels_of(Share &share, const SharePath &object, bool is_dir,
				   const SharePath &path)
{
	OpenFile file(share, object, is_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK);
	Frame frame;
	auto *data = static_cast<shadow_copy_data *>(
		memctx_zalloc(frame.ctx(), sizeof(shadow_copy_data)));
	if (data == nullptr)
		throw std::bad_alloc();
	if (smb_vfs_call_get_shadow_copy_data(share.top(), file.fsp(), data, true) != 0)
		fail(errno, path);
	std::vector<std::string> labels;
	for (uint32_t i = 0; data->labels != nullptr && i < data->num_volumes; i++) {
		std::string label(data->labels[i], strnlen(data->labels[i], sizeof(SHADOW_COPY_LABEL)));
		if (std::find(labels.begin(), labels.end(), label) == labels.end())
			labels.push_back(label);
	}
	return labels;
}

} // namespace

std::vector<std::string> chain_labels(Share &share, const SharePath &path)
{
	bool is_dir = false;
	SharePath object = nearest_live(share, path, is_dir);
	return labels_of(share, object, is_dir, path);
}

std::vector<Version> versions_of(Share &share, const SharePath &path)
{
	bool is_dir = false;
	SharePath object = nearest_live(share, path, is_dir);
	std::vector<std::string> labels = labels_of(share, object, is_dir, path);

	// Snapshot names by label; an entry of the directory's own preferred
	// over an ancestor's "_NAME_INODE".
	SharePath listing = listing_dir(object, is_dir);
	std::map<std::string, std::string> names;
	std::map<std::string, int> entries_per_label;
	for (const auto &e : list_snapshots(share, listing)) {
		std::string label = e.label();
		entries_per_label[label]++;
		auto it = names.find(label);
		if (it == names.end() || (!e.inherited() && SnapshotEntry {it->second, {}}.inherited()))
			names[label] = e.name;
	}
	// A version whose label stands for one of the directory's own entries
	// alone is looked at in that entry, the way the module's lookup would
	// find it, without a lookup by label per version (a listing of the
	// snapshot directory each). Others (two snapshots born in one second,
	// an ancestor's entry) are left to the module.
	std::string rest = below(listing, path);
	auto in_entry = [&](const std::string &label) -> std::optional<SharePath> {
		auto it = names.find(label);
		if (it == names.end() || entries_per_label[label] != 1 ||
		    SnapshotEntry {it->second, {}}.inherited())
			return std::nullopt;
		SharePath entry = child_of(snapdir_of(share, listing), it->second);
		return rest.empty() ? entry : parse_share_path(entry.rel + "/" + rest);
	};

	std::vector<Version> out;
	for (const auto &label : labels) {
		auto when = parse_gmt_token(label);
		if (!when)
			continue;
		SharePath versioned = parse_share_path(label + "/" + path.rel);
		versioned.shown = path.rel + "/" + label;
		auto direct = in_entry(label);
		auto st = vfs_lstat_if_exists(share, direct ? *direct : versioned);
		if (!st)
			continue; // not there in this version
		out.push_back({label, *when, names.count(label) ? names[label] : "", versioned, *st});
	}
	std::sort(out.begin(), out.end(),
		  [](const Version &a, const Version &b) { return a.when > b.when; });
	return out;
}

bool differs(Share &share, const Version &v, const std::optional<struct stat> &newer_st,
	     const SharePath &newer)
{
	if (!newer_st)
		return true;
	if (!same_status(v.st, *newer_st))
		return true;
	if (!S_ISREG(v.st.st_mode))
		return false;
	return !same_content(share, v.path, newer);
}

std::string resolve_version(Share &share, const SharePath &path, const std::string &selector)
{
	std::vector<Version> list = versions_of(share, path);
	auto none = [&](const std::string &why) -> std::string {
		throw PathRefused(path.shown + ": " + why);
	};
	if (selector == "latest" || selector.starts_with("latest~")) {
		std::size_t n = 0;
		if (selector != "latest") {
			std::string digits = selector.substr(7);
			if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
				throw PathRefused("--at: " + selector + ": want latest or latest~N");
			n = std::stoul(digits);
		}
		if (n >= list.size())
			return none("no version " + selector + " (" + std::to_string(list.size()) +
				    " versions)");
		return list[n].label;
	}
	for (const auto &v : list)
		if (v.snapshot == selector || SnapshotEntry {v.snapshot, {}}.own_name() == selector)
			return v.label;
	if (auto when = parse_local_time(selector)) {
		for (const auto &v : list)
			if (v.when <= *when)
				return v.label;
		return none("no version at or before " + selector);
	}
	return none("no version named " + selector +
		    " (a snapshot name, latest, latest~N, a local time or @GMT-YYYY.MM.DD-HH.MM.SS)");
}

} // namespace kolvar::cli
