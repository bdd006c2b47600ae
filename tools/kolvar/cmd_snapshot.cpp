// snapshot create|rm|ls: snapshots are directories in a directory's
// snapshot directory (the share's "ceph:snapdir", default ".snap"); making
// or removing one there takes or drops a snapshot, through the chain.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <tuple>
#include <vector>

#include <kolvar/services.h>

#include "commands.hpp"
#include "gmt_token.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

SharePath snapdir_of(Context &c, const SharePath &dir)
{
	return child_of(dir, c.share.snapdir());
}

SharePath snapshot_path(Context &c)
{
	const std::string &name = c.inv.operand(1);
	if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
		throw UsageError(name + ": a snapshot name is one path component");
	return child_of(snapdir_of(c, c.path(0)), name);
}

// The creation time an entry of a snapshot directory carries, or nothing.
std::optional<time_t> birth_time(Context &c, const SharePath &entry)
{
	Frame frame;
	char buf[64];
	ssize_t n = smb_vfs_call_getxattr(c.share.top(), c.share.fname(frame.ctx(), entry),
					  "ceph.snap.btime", buf, sizeof buf - 1);
	if (n <= 0)
		return std::nullopt;
	buf[n] = '\0';
	int err = 0;
	char *end = nullptr;
	unsigned long long secs = smb_strtoull(buf, &end, 10, &err, SMB_STR_STANDARD);
	if (err != 0 || end == buf || (*end != '.' && *end != '\0'))
		return std::nullopt;
	return static_cast<time_t>(secs);
}

} // namespace

void cmd_snapshot_create(Context &c)
{
	SharePath snap = snapshot_path(c);
	Frame frame;
	if (smb_vfs_call_mkdirat(c.share.top(), c.share.cwd(), c.share.fname(frame.ctx(), snap),
				 0755) != 0)
		fail(errno, snap);
}

void cmd_snapshot_rm(Context &c)
{
	SharePath snap = snapshot_path(c);
	Frame frame;
	if (smb_vfs_call_unlinkat(c.share.top(), c.share.cwd(), c.share.fname(frame.ctx(), snap),
				  AT_REMOVEDIR) != 0)
		fail(errno, snap);
}

void cmd_snapshot_ls(Context &c)
{
	SharePath dir = snapdir_of(c, c.path_or_root(0));
	struct Row {
		std::optional<time_t> born;
		std::string name;
	};
	std::vector<Row> rows;
	for (const auto &name : vfs_list(c.share, dir))
		rows.push_back({birth_time(c, child_of(dir, name)), name});
	std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
		return std::tie(a.born, a.name) < std::tie(b.born, b.name);
	});
	for (const auto &row : rows)
		std::cout << (row.born ? format_gmt_token(*row.born) : std::string("-")) << "  "
			  << row.name << "\n";
}

} // namespace kolvar::cli
