/*
 * Works on a local directory tree whose snapshots are emulated by directories under ".snap", with
 * plain system calls for live files. Making and removing a snapshot goes instead through
 * snap_call() and the VFS stack of conn_. Methods that only look, such as read(), list() and
 * stat(), first pass the path through on_disk(), because an ancestor's snapshot is listed under a
 * made-up name, "_NAME_INODE". Those that change files take the path as it stands.
 */
#include "local_admin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <kolvar/memctx.h>
#include <kolvar/services.h>

namespace cephtest {
namespace {

constexpr const char *kSnapdir = ".snap";
constexpr const char *kBtimeAttr = "user.ceph.snap.btime";

// The default err is read at the call, so a caller that must close something first saves errno and
// passes it.
[[noreturn]] void fail(const std::string &what, const std::string &path, int err = errno)
{
	throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

// Takes the system call convention, -1 with the cause in errno, not the negative errno values of
// libcephfs.
void check(int rc, const std::string &what, const std::string &path)
{
	if (rc < 0)
		fail(what, path);
}

// Needs an absolute path without a trailing slash: "/a/b" gives "/a", and "/a" gives "/" rather
// than an empty string.
std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The entries of a directory but "." and "..", in no order; nothing when
// there is no such directory.
std::vector<std::string> entries(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	if (d == nullptr) {
		if (errno == ENOENT)
			return names;
		fail("opendir", path);
	}
	while (const dirent *de = readdir(d))
		if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
			names.emplace_back(de->d_name);
	closedir(d);
	return names;
}

// "_NAME_INODE" split into NAME and INODE.
bool parse_ancestor_entry(const std::string &entry, std::string &name, ino_t &ino)
{
	// The last underscore splits, since NAME may hold some itself: "_a_b_12" is a_b and 12.
	size_t sep = entry.rfind('_');
	// The shortest entry is "_s_1"; "__12" has no name and "_s_" no inode.
	if (entry.size() < 4 || entry[0] != '_' || sep <= 1 || sep + 1 == entry.size())
		return false;
	unsigned long long value = 0;
	const char *end = entry.data() + entry.size();
	auto [ptr, ec] = std::from_chars(entry.data() + sep + 1, end, value);
	if (ec != std::errc() || ptr != end)
		return false;
	name = entry.substr(1, sep - 1);
	ino = static_cast<ino_t>(value);
	return true;
}

bool is_dir(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

LocalAdmin::LocalAdmin(std::string root, const std::string &share)
	: root_(std::move(root)), conn_(kolvar::Connection::open(share, kolvar::Identity::current()))
{
}

LocalAdmin::~LocalAdmin() = default;

// Nearest first, from the parent up to root_ itself: for root /r, "/r/a/b" gives "/r/a" and "/r",
// while root_ gives nothing. dir must be root_ or lie below it.
std::vector<std::string> LocalAdmin::ancestors(const std::string &dir) const
{
	std::vector<std::string> out;
	for (std::string a = dir; a.size() > root_.size();) {
		a = parent_of(a);
		out.push_back(a);
	}
	return out;
}

// Finds the ancestor that the inode belongs to. With root /r of inode 12, dir /r/a and entry
// "_s1_12" it gives the snapshot /r/.snap/s1 and the copy of dir in it, /r/.snap/s1/a. Whether the
// copy exists is not checked.
std::optional<LocalAdmin::AncestorSnap> LocalAdmin::ancestor_snap(const std::string &dir,
								  const std::string &entry) const
{
	std::string name;
	ino_t ino = 0;
	if (!parse_ancestor_entry(entry, name, ino))
		return std::nullopt;
	for (const auto &a : ancestors(dir)) {
		struct stat st {};
		if (::stat(a.c_str(), &st) == 0 && st.st_ino == ino) {
			std::string snapshot = a + "/" + kSnapdir + "/" + name;
			return AncestorSnap{snapshot, snapshot + dir.substr(a.size())};
		}
	}
	return std::nullopt;
}

// Rebuilds the path part by part. A part right after ".snap" that names an ancestor's snapshot
// replaces all before it by the copy: with /r of inode 12, /r/a/.snap/_s1_12/f becomes
// /r/.snap/s1/a/f. A snapshot of the directory's own stays as written.
std::string LocalAdmin::on_disk(const std::string &path) const
{
	std::string out;
	bool after_snapdir = false;
	for (const auto &part : std::filesystem::path(path)) {
		std::string comp = part.string();
		if (comp == "/" || comp.empty())
			continue;
		std::optional<AncestorSnap> anc;
		if (after_snapdir)
			anc = ancestor_snap(parent_of(out), comp);
		if (anc)
			out = anc->copy_of_dir;
		else
			out += "/" + comp;
		after_snapdir = comp == kSnapdir;
	}
	return out.empty() ? "/" : out;
}

void LocalAdmin::mkdirs(const std::string &path, mode_t mode)
{
	std::string done;
	for (const auto &part : std::filesystem::path(path).relative_path()) {
		done += "/" + part.string();
		if (::mkdir(done.c_str(), mode) != 0 && errno != EEXIST)
			fail("mkdir", done);
	}
}

void LocalAdmin::write(const std::string &path, const std::string &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	check(fd, "open", path);
	ssize_t n = ::write(fd, data.data(), data.size());
	int err = errno;
	close(fd);
	// A short write sets no errno, so it is reported as EIO.
	if (n != static_cast<ssize_t>(data.size()))
		fail("write", path, n < 0 ? err : EIO);
}

std::string LocalAdmin::read(const std::string &path)
{
	std::string real = on_disk(path);
	int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
	check(fd, "open", real);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	int err = errno;
	close(fd);
	if (n < 0)
		fail("read", real, err);
	return out;
}

void LocalAdmin::unlink(const std::string &path) { check(::unlink(path.c_str()), "unlink", path); }

void LocalAdmin::chmod(const std::string &path, mode_t mode)
{
	check(::chmod(path.c_str(), mode), "chmod", path);
}

void LocalAdmin::snap_call(const std::string &dir, const std::string &name, bool remove)
{
	// The added slash keeps /r2 from passing as below /r.
	if (dir != root_ && dir.rfind(root_ + "/", 0) != 0)
		throw std::invalid_argument(dir + " is not below " + root_);
	std::string below = dir.substr(root_.size());
	// For root /r, /r/a and s1 give "a/.snap/s1"; the root itself gives ".snap/s1".
	std::string rel = (below.empty() ? "" : below.substr(1) + "/") + kSnapdir + "/" + name;
	MEM_CTX *mem = memctx_new(nullptr);
	smb_filename *f = synthetic_smb_fname(mem, rel.c_str(), nullptr, nullptr, 0, 0);
	errno = 0;
	// Changes are allowed for this one call. That is withdrawn and the context freed before fail()
	// can throw, with err saved because either step may change errno.
	conn_->allow_snapshot_changes(true);
	int rc = f == nullptr ? -1
	       : remove       ? smb_vfs_call_unlinkat(conn_->top(), conn_->conn()->cwd_fsp, f, AT_REMOVEDIR)
			      : smb_vfs_call_mkdirat(conn_->top(), conn_->conn()->cwd_fsp, f, 0755);
	int err = errno;
	conn_->allow_snapshot_changes(false);
	memctx_free(mem);
	if (rc != 0)
		fail(remove ? "rmdir" : "mkdir", rel, err);
}

void LocalAdmin::mksnap(const std::string &dir, const std::string &name) { snap_call(dir, name, false); }

void LocalAdmin::rmsnap(const std::string &dir, const std::string &name) { snap_call(dir, name, true); }

std::vector<std::string> LocalAdmin::list(const std::string &path)
{
	std::string real = on_disk(path);
	std::vector<std::string> names;
	if (base_of(real) == kSnapdir) {
		// Its own snapshots, and the ancestors' ones whose copies hold the directory.
		std::string dir = parent_of(real);
		// entries() takes a missing directory for an empty one, so the .snap of a directory that
		// does not exist has to be refused here.
		if (!is_dir(dir))
			fail("opendir", path, ENOENT);
		names = entries(real);
		for (const auto &a : ancestors(dir)) {
			struct stat st {};
			check(::stat(a.c_str(), &st), "stat", a);
			// An ancestor's snapshot taken before dir existed has no copy of it and is left out.
			for (const auto &snap : entries(a + "/" + kSnapdir))
				if (is_dir(a + "/" + kSnapdir + "/" + snap + dir.substr(a.size())))
					names.push_back("_" + snap + "_" + std::to_string(st.st_ino));
		}
	} else {
		if (!is_dir(real))
			fail("opendir", real, ENOTDIR);
		for (auto &name : entries(real))
			if (name != kSnapdir)
				names.push_back(std::move(name));
	}
	std::sort(names.begin(), names.end());
	return names;
}

struct stat LocalAdmin::stat(const std::string &path)
{
	std::string real = on_disk(path);
	struct stat st {};
	check(lstat(real.c_str(), &st), "stat", real);
	return st;
}

bool LocalAdmin::exists(const std::string &path)
{
	struct stat st {};
	return lstat(on_disk(path).c_str(), &st) == 0;
}

std::string LocalAdmin::xattr(const std::string &path, const std::string &name)
{
	std::string real = on_disk(path);
	char buf[256];
	ssize_t n = getxattr(real.c_str(), name.c_str(), buf, sizeof buf);
	if (n < 0)
		fail("getxattr " + name, real);
	return std::string(buf, static_cast<size_t>(n));
}

bool LocalAdmin::has_xattr(const std::string &path, const std::string &name)
{
	char buf[256];
	return getxattr(on_disk(path).c_str(), name.c_str(), buf, sizeof buf) >= 0;
}

void LocalAdmin::set_xattr(const std::string &path, const std::string &name,
			   const std::string &value)
{
	check(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0),
	      "setxattr " + name, path);
}

timespec LocalAdmin::btime(const std::string &snap_entry)
{
	std::string snapdir = on_disk(parent_of(snap_entry));
	// on_disk() would turn an ancestor's entry into the copy of the directory, but the birth time
	// is read from the snapshot's top directory, hence anc->snapshot.
	auto anc = ancestor_snap(parent_of(snapdir), base_of(snap_entry));
	return parse_btime(xattr(anc ? anc->snapshot : snapdir + "/" + base_of(snap_entry), kBtimeAttr));
}

void LocalAdmin::remove_tree(const std::string &path)
{
	std::error_code ec;
	// A missing path is no error here, and a link is removed without being followed.
	std::filesystem::remove_all(path, ec);
	if (ec)
		fail("remove", path, ec.value());
}

} // namespace cephtest
