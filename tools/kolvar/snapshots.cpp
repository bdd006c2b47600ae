/*
 * Lists a directory's snapshots with their birth times and tells its own from those of its
 * ancestors. list_snapshots() reads the names once, asks birth_time() for each entry and sorts the
 * rows by what it returned. Labels and own names are worked out from a row on request, without
 * another call to the share.
 */
#include "snapshots.hpp"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <kolvar/services.h>

#include "gmt_token.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {

std::string SnapshotEntry::label() const
{
	return born ? format_gmt_token(born->tv_sec) : std::string();
}

bool SnapshotEntry::inherited() const
{
	// "_daily_1099" qualifies: its last '_' is at 6 and only digits follow. last > 1 asks for at
	// least one character of NAME, which may itself contain '_'.
	auto last = name.rfind('_');
	return name.size() > 2 && name.front() == '_' && last > 1 && last + 1 < name.size() &&
	       name.find_first_not_of("0123456789", last + 1) == std::string::npos;
}

std::string SnapshotEntry::own_name() const
{
	return inherited() ? name.substr(1, name.rfind('_') - 1) : name;
}

SharePath snapdir_of(Share &share, const SharePath &dir)
{
	return child_of(dir, share.snapdir());
}

std::optional<struct timespec> birth_time(Share &share, const SharePath &entry)
{
	Frame frame;
	char buf[64];
	// One byte is held back for the terminator written below. A failed call counts as no birth
	// time, not as an error.
	ssize_t n = smb_vfs_call_getxattr(share.top(), share.fname(frame.ctx(), entry),
					  "ceph.snap.btime", buf, sizeof buf - 1);
	if (n <= 0)
		return std::nullopt;
	buf[n] = '\0';
	int err = 0;
	char *end = nullptr;
	unsigned long long secs = smb_strtoull(buf, &end, 10, &err, SMB_STR_STANDARD);
	if (err != 0 || end == buf || (*end != '.' && *end != '\0'))
		return std::nullopt;
	struct timespec ts {static_cast<time_t>(secs), 0};
	if (*end == '.') {
		// up to nine digits of fraction
		long nsec = 0;
		int digits = 0;
		for (const char *p = end + 1; *p >= '0' && *p <= '9' && digits < 9; p++, digits++)
			nsec = nsec * 10 + (*p - '0');
		// Pads to nanoseconds: ".05" reads as 5 after two digits, and seven more zeros make
		// 50000000.
		for (; digits < 9; digits++)
			nsec *= 10;
		ts.tv_nsec = nsec;
	}
	return ts;
}

std::vector<SnapshotEntry> list_snapshots(Share &share, const SharePath &dir)
{
	SharePath snaps = snapdir_of(share, dir);
	std::vector<SnapshotEntry> rows;
	std::vector<std::string> names;
	try {
		names = vfs_list(share, snaps);
	} catch (const ActionFailed &e) {
		if (e.err() == ENOENT)
			return rows;
		throw;
	}
	for (const auto &name : names)
		rows.push_back({name, birth_time(share, child_of(snaps, name))});
	std::sort(rows.begin(), rows.end(), [](const SnapshotEntry &a, const SnapshotEntry &b) {
		auto key = [](const SnapshotEntry &e) {
			// Entries without a birth time sort first, as false is less than true.
			return std::make_tuple(e.born.has_value(), e.born ? e.born->tv_sec : 0,
					       e.born ? e.born->tv_nsec : 0L, std::cref(e.name));
		};
		return key(a) < key(b);
	});
	return rows;
}

} // namespace kolvar::cli
