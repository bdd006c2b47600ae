// Tree digests; see tree_digest.hpp.
#include "tree_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

namespace security {
namespace {

// Contents up to this size stand in the digest as they are, so a failing
// comparison shows them; larger ones by a fingerprint of their data.
constexpr size_t verbatim_limit = 4096;
constexpr size_t chunk_size = 1 << 20;

// What the digest writes for a file's contents. Fed piece by piece (a
// large file is never held whole); pieces carry their offsets, so holes
// skipped by a reader that knows where data lies count as zeros do not:
// a copy that filled a sparse file's holes differs from the original.
class Contents {
public:
	void add(off_t offset, std::string_view data)
	{
		if (data.empty())
			return;
		if (total_ + data.size() <= verbatim_limit && offset == static_cast<off_t>(total_))
			verbatim_.append(data);
		fingerprint_ = (fingerprint_ ^ std::hash<std::string_view>{}(data)) * 1099511628211ull +
			       static_cast<uint64_t>(offset);
		total_ += data.size();
	}
	void fail() { failed_ = true; }
	std::string text(size_t size) const
	{
		if (failed_)
			return "(unreadable)";
		if (size <= verbatim_limit && verbatim_.size() == total_)
			return verbatim_;
		std::ostringstream out;
		out << "fingerprint " << std::hex << fingerprint_ << std::dec << " of " << total_ << " data bytes";
		return out.str();
	}

private:
	std::string verbatim_;
	uint64_t fingerprint_ = 14695981039346656037ull;
	size_t total_ = 0;
	bool failed_ = false;
};

// What the digest needs of a file system.
struct View {
	std::function<bool(const std::string &, struct stat *)> lstat;
	std::function<std::vector<std::string>(const std::string &)> list;
	std::function<std::string(const std::string &, size_t)> read; // Contents::text
	std::function<std::string(const std::string &)> readlink;
	std::function<std::vector<std::string>(const std::string &)> xattr_names;
	std::function<std::string(const std::string &, const std::string &)> xattr;
	std::string snapdir; // descended into explicitly when listings hide it
};

std::vector<std::string> split_names(const std::vector<char> &buf)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < buf.size();) {
		std::string n(&buf[i]);
		i += n.size() + 1;
		if (!n.empty())
			out.push_back(n);
	}
	std::sort(out.begin(), out.end());
	return out;
}

void walk(const View &v, const std::string &path, const std::string &rel, std::set<std::string> &lines)
{
	struct stat st;
	if (!v.lstat(path, &st)) {
		lines.insert(rel + " (vanished)");
		return;
	}
	const bool is_snapdir = rel.size() > 6 && rel.compare(rel.size() - 6, 6, "/.snap") == 0;
	// An empty snapshot directory is what every directory has on CephFS;
	// the local emulation makes one on disk the first time it is looked
	// at, which is bookkeeping, not a change a client could see.
	if (S_ISDIR(st.st_mode) && is_snapdir && v.list(path).empty())
		return;
	std::ostringstream line;
	line << rel << " mode=" << std::oct << st.st_mode << std::dec << " owner=" << st.st_uid << ":"
	     << st.st_gid;
	if (!S_ISDIR(st.st_mode))
		line << " size=" << st.st_size;
	line << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
	if (S_ISREG(st.st_mode))
		line << " data=[" << v.read(path, static_cast<size_t>(st.st_size)) << "]";
	else if (S_ISLNK(st.st_mode))
		line << " target=[" << v.readlink(path) << "]";
	if (!S_ISLNK(st.st_mode))
		for (const std::string &n : v.xattr_names(path))
			line << " " << n << "=[" << v.xattr(path, n) << "]";
	lines.insert(line.str());
	if (!S_ISDIR(st.st_mode))
		return;
	std::vector<std::string> names = v.list(path);
	// Below a snapshot directory there is no further one to look into.
	if (!v.snapdir.empty() && ("/" + rel + "/").find("/" + v.snapdir + "/") == std::string::npos)
		names.push_back(v.snapdir);
	for (const std::string &n : names)
		walk(v, path + "/" + n, rel + "/" + n, lines);
}

std::string join(const std::set<std::string> &lines)
{
	std::string out;
	for (const std::string &l : lines)
		out += l + "\n";
	return out;
}

} // namespace

std::string digest_local(const std::string &root)
{
	View v;
	v.lstat = [](const std::string &p, struct stat *st) { return ::lstat(p.c_str(), st) == 0; };
	v.list = [](const std::string &p) {
		std::vector<std::string> out;
		if (DIR *d = opendir(p.c_str())) {
			while (dirent *e = readdir(d))
				if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
					out.push_back(e->d_name);
			closedir(d);
		}
		std::sort(out.begin(), out.end());
		return out;
	};
	v.read = [](const std::string &p, size_t size) {
		Contents c;
		int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW);
		if (fd < 0) {
			c.fail();
			return c.text(size);
		}
		// Only the data regions are read: a sparse file of a gigabyte
		// costs what its data costs.
		std::string buf(chunk_size, '\0');
		off_t end = static_cast<off_t>(size);
		for (off_t pos = lseek(fd, 0, SEEK_DATA); pos >= 0 && pos < end;) {
			off_t hole = lseek(fd, pos, SEEK_HOLE);
			if (hole < 0 || hole > end)
				hole = end;
			while (pos < hole) {
				ssize_t n = pread(fd, buf.data(), std::min<off_t>(hole - pos, chunk_size), pos);
				if (n <= 0) {
					if (n < 0)
						c.fail();
					hole = pos;
					end = pos;
					break;
				}
				c.add(pos, std::string_view(buf.data(), static_cast<size_t>(n)));
				pos += n;
			}
			pos = pos < end ? lseek(fd, pos, SEEK_DATA) : end;
		}
		close(fd);
		return c.text(size);
	};
	v.readlink = [](const std::string &p) {
		char buf[4096];
		ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf));
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	};
	v.xattr_names = [](const std::string &p) {
		ssize_t n = llistxattr(p.c_str(), nullptr, 0);
		std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 0);
		if (n > 0)
			n = llistxattr(p.c_str(), buf.data(), buf.size());
		buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
		return split_names(buf);
	};
	v.xattr = [](const std::string &p, const std::string &name) {
		char buf[4096];
		ssize_t n = lgetxattr(p.c_str(), name.c_str(), buf, sizeof(buf));
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	};
	std::set<std::string> lines;
	walk(v, root, "", lines);
	return join(lines);
}

std::string digest_ceph(ceph_mount_info *m, const std::string &root, const std::string &snapdir)
{
	View v;
	v.snapdir = snapdir;
	v.lstat = [m](const std::string &p, struct stat *st) {
		struct ceph_statx stx;
		if (ceph_statx(m, p.c_str(), &stx, CEPH_STATX_BASIC_STATS | CEPH_STATX_MTIME,
			       AT_SYMLINK_NOFOLLOW) != 0)
			return false;
		*st = {};
		st->st_mode = stx.stx_mode;
		st->st_uid = stx.stx_uid;
		st->st_gid = stx.stx_gid;
		st->st_size = static_cast<off_t>(stx.stx_size);
		st->st_mtim = stx.stx_mtime;
		return true;
	};
	v.list = [m, snapdir](const std::string &p) {
		std::vector<std::string> out;
		ceph_dir_result *d = nullptr;
		if (ceph_opendir(m, p.c_str(), &d) == 0) {
			while (dirent *e = ceph_readdir(m, d)) {
				std::string n = e->d_name;
				if (n != "." && n != ".." && n != snapdir)
					out.push_back(n);
			}
			ceph_closedir(m, d);
		}
		std::sort(out.begin(), out.end());
		return out;
	};
	v.read = [m](const std::string &p, size_t size) {
		Contents c;
		int fd = ceph_open(m, p.c_str(), O_RDONLY | O_NOFOLLOW, 0);
		if (fd < 0) {
			c.fail();
			return c.text(size);
		}
		std::string buf(chunk_size, '\0');
		for (off_t pos = 0; pos < static_cast<off_t>(size);) {
			int n = ceph_read(m, fd, buf.data(), static_cast<int64_t>(chunk_size), pos);
			if (n <= 0) {
				if (n < 0)
					c.fail();
				break;
			}
			c.add(pos, std::string_view(buf.data(), static_cast<size_t>(n)));
			pos += n;
		}
		ceph_close(m, fd);
		return c.text(size);
	};
	v.readlink = [m](const std::string &p) {
		char buf[4096];
		int n = ceph_readlink(m, p.c_str(), buf, sizeof(buf));
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	};
	v.xattr_names = [m](const std::string &p) {
		int n = ceph_llistxattr(m, p.c_str(), nullptr, 0);
		std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 0);
		if (n > 0)
			n = ceph_llistxattr(m, p.c_str(), buf.data(), buf.size());
		buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
		return split_names(buf);
	};
	v.xattr = [m](const std::string &p, const std::string &name) {
		char buf[4096];
		int n = ceph_lgetxattr(m, p.c_str(), name.c_str(), buf, sizeof(buf));
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	};
	std::set<std::string> lines;
	walk(v, root, "", lines);
	return join(lines);
}

} // namespace security
