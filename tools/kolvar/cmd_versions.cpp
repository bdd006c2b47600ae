// versions: the previous versions of an object, asked of the chain the way
// the host asks for an open file's shadow copies, then shown as a person
// looks for one: newest first (--oldest-first turns it round), one line
// per snapshot, only where the object exists; -l adds when, which
// snapshot, what it was there; --changed keeps the versions that differ
// from the next newer state.
#include <algorithm>
#include <cerrno>
#include <iostream>

#include "commands.hpp"
#include "names.hpp"
#include "output.hpp"
#include "snapshots.hpp"
#include "vfs_calls.hpp"
#include "version_list.hpp"

namespace kolvar::cli {
namespace {

std::string snapshot_name(const Version &v)
{
	return SnapshotEntry {v.snapshot, {}}.own_name();
}

std::string long_line(const Version &v, bool utc)
{
	std::string size = S_ISREG(v.st.st_mode) ? std::to_string(v.st.st_size) : "-";
	return v.label + "  " + moment_text(v.when, utc) + "  " +
	       shown_name(snapshot_name(v).empty() ? "-" : snapshot_name(v)) + "  " +
	       type_name(v.st.st_mode) + "  " + size + "  " + moment_text(v.st.st_mtim.tv_sec, utc);
}

nlohmann::ordered_json version_entry(const Version &v)
{
	nlohmann::ordered_json doc = {{"label", v.label}, {"time", iso_time({v.when, 0})}};
	put_name(doc, "snapshot", snapshot_name(v));
	put_name(doc, "entry", v.snapshot);
	doc["type"] = type_name(v.st.st_mode);
	doc["size"] = static_cast<long long>(v.st.st_size);
	doc["mode"] = octal(v.st.st_mode);
	doc["mtime"] = iso_time(v.st.st_mtim);
	return doc;
}

} // namespace

void cmd_versions(Context &c)
{
	SharePath path = c.path(0);
	std::vector<Version> list = versions_of(c.share, path);
	// A path neither live nor in any version is not there at all.
	if (list.empty() && !vfs_lstat_if_exists(c.share, live_of(path)))
		fail(ENOENT, path);

	if (c.inv.changed) {
		// Each against the next newer state: the newer version, or the live
		// object for the newest.
		SharePath newer = live_of(path);
		std::optional<struct stat> newer_st = vfs_lstat_if_exists(c.share, newer);
		std::vector<Version> kept;
		for (const auto &v : list) {
			if (differs(c.share, v, newer_st, newer))
				kept.push_back(v);
			newer = v.path;
			newer_st = v.st;
		}
		list = std::move(kept);
	}
	if (c.inv.oldest_first)
		std::reverse(list.begin(), list.end());

	if (c.inv.json) {
		nlohmann::ordered_json out = nlohmann::ordered_json::object();
		put_name(out, "path", path.rel);
		out["count"] = list.size();
		if (!c.inv.count) {
			nlohmann::ordered_json versions = nlohmann::ordered_json::array();
			for (const auto &v : list)
				versions.push_back(version_entry(v));
			out["versions"] = versions;
		}
		print_json(out);
	} else if (c.inv.count) {
		std::cout << list.size() << "\n";
	} else {
		for (const auto &v : list)
			std::cout << (c.inv.long_list ? long_line(v, c.inv.utc) : v.label) << "\n";
	}
}

} // namespace kolvar::cli
