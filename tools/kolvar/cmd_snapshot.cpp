// snapshot create|rm|ls: snapshots are directories in a directory's
// snapshot directory (the share's "ceph:snapdir", default ".snap"); making
// or removing one there takes or drops a snapshot, through the chain.
//
// A previous version is named by the second of its snapshot's birth time,
// so two snapshots of one directory born in the same second would share a
// label and the older could never be read. snapshot create therefore
// waits: a new snapshot whose label another entry of the directory already
// has is removed again, and taken anew in the next second, with a notice.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <thread>

#include <kolvar/services.h>

#include "commands.hpp"
#include "names.hpp"
#include "output.hpp"
#include "snapshots.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

SharePath snapshot_path(Context &c)
{
	const std::string &name = c.inv.operand(1);
	if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
		throw UsageError(shown_name(name) + ": a snapshot name is one path component");
	return child_of(snapdir_of(c.share, c.path(0)), name);
}

// Another entry of the directory with the same label as name's, if any.
std::optional<SnapshotEntry> label_taken(Context &c, const SharePath &dir, const std::string &name)
{
	auto entries = list_snapshots(c.share, dir);
	std::string mine;
	for (const auto &e : entries)
		if (e.name == name)
			mine = e.label();
	if (mine.empty())
		return std::nullopt;
	for (const auto &e : entries)
		if (e.name != name && e.label() == mine)
			return e;
	return std::nullopt;
}

// The snapshot commands are the one way a connection takes or removes
// snapshots; for every other request the snapshot directory is read-only.
class SnapshotChanges {
public:
	explicit SnapshotChanges(Share &share) : share_(share) { share_.allow_snapshot_changes(true); }
	~SnapshotChanges() { share_.allow_snapshot_changes(false); }
	SnapshotChanges(const SnapshotChanges &) = delete;
	SnapshotChanges &operator=(const SnapshotChanges &) = delete;

private:
	Share &share_;
};

void make_snapshot(Context &c, const SharePath &snap)
{
	SnapshotChanges allowed(c.share);
	Frame frame;
	if (smb_vfs_call_mkdirat(c.share.top(), c.share.cwd(), c.share.fname(frame.ctx(), snap),
				 0755) != 0)
		fail(errno, snap);
}

void remove_snapshot(Context &c, const SharePath &snap)
{
	SnapshotChanges allowed(c.share);
	Frame frame;
	if (smb_vfs_call_unlinkat(c.share.top(), c.share.cwd(), c.share.fname(frame.ctx(), snap),
				  AT_REMOVEDIR) != 0)
		fail(errno, snap);
}

void sleep_into_next_second()
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 1000000L));
}

} // namespace

void cmd_snapshot_create(Context &c)
{
	SharePath dir = c.path(0);
	SharePath snap = snapshot_path(c);
	const std::string &name = c.inv.operand(1);
	for (int attempt = 0;; attempt++) {
		make_snapshot(c, snap);
		auto other = label_taken(c, dir, name);
		if (!other)
			return;
		remove_snapshot(c, snap);
		if (attempt == 2)
			fail(EEXIST, snap, "a snapshot with the label " + other->label() +
						   " is there already (" + shown_name(other->name) +
						   ") and the clock did not move on");
		std::cerr << "kolvar: " << c.inv.command << ": " << shown_name(snap.described())
			  << ": " << shown_name(other->name) << " has the label " << other->label()
			  << " already; taken again in the next second\n";
		sleep_into_next_second();
	}
}

void cmd_snapshot_rm(Context &c)
{
	remove_snapshot(c, snapshot_path(c));
}

void cmd_snapshot_ls(Context &c)
{
	SharePath dir = c.path_or_root(0);
	auto entries = list_snapshots(c.share, dir);
	if (c.inv.json) {
		nlohmann::ordered_json list = nlohmann::ordered_json::array();
		for (const auto &e : entries) {
			nlohmann::ordered_json row = nlohmann::ordered_json::object();
			put_name(row, "name", e.name);
			row["label"] = e.born ? nlohmann::ordered_json(e.label()) : nullptr;
			row["born"] = e.born ? nlohmann::ordered_json(iso_time(*e.born)) : nullptr;
			row["inherited"] = e.inherited();
			list.push_back(std::move(row));
		}
		nlohmann::ordered_json doc = nlohmann::ordered_json::object();
		put_name(doc, "path", dir.rel);
		doc["snapshots"] = std::move(list);
		print_json(doc);
		return;
	}
	for (const auto &e : entries)
		std::cout << (e.born ? e.label() : std::string("-")) << "  " << shown_name(e.name) << "\n";
}

} // namespace kolvar::cli
