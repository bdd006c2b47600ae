// Shares on each road; see share_site.hpp.
#include "share_site.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <kolvar/config.hpp>
#include <kolvar/memctx.h>
#include <kolvar/modules.hpp>
#include <kolvar/nttime.h>

namespace security {
namespace {

// Builds one private share per road, with a second tree beside it, and gives tests both the
// layered view and an outside view of it. The constructor creates the directories, sets the
// share's parameters and only then opens conn_. Tree building, snapshots and reads go through the
// chain on that connection, while digests bypass it, using admin_ where a CephFS mount exists and
// local calls otherwise. Snapshots are recorded in snaps_ so that the destructor can remove them
// before the trees. The counter keeps share names apart within one process.
std::atomic<int> site_counter {0};

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test empty().
std::string env(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr ? v : "";
}

// err is a positive errno. libcephfs returns negative ones, so those callers negate the result
// first.
[[noreturn]] void fail(const std::string &what, int err)
{
	throw std::runtime_error(what + ": " + std::strerror(err));
}

// Removes a CephFS tree that holds no snapshots.
void ceph_remove_tree(ceph_mount_info *m, const std::string &path)
{
	// Not following links means a symlink is unlinked itself and its target is left alone. A path
	// that does not exist ends here quietly, which lets the constructor call this on names that
	// may never have been used.
	struct ceph_statx stx;
	if (ceph_statx(m, path.c_str(), &stx, CEPH_STATX_MODE, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (!S_ISDIR(stx.stx_mode)) {
		ceph_unlink(m, path.c_str());
		return;
	}
	// Names are gathered and the directory closed before anything is deleted, so the listing is
	// not disturbed by the removals. Children go first because rmdir needs an empty directory.
	std::vector<std::string> names;
	ceph_dir_result *d = nullptr;
	if (ceph_opendir(m, path.c_str(), &d) == 0) {
		while (dirent *e = ceph_readdir(m, d))
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				names.emplace_back(e->d_name);
		ceph_closedir(m, d);
	}
	for (const std::string &n : names)
		ceph_remove_tree(m, path + "/" + n);
	ceph_rmdir(m, path.c_str());
}

} // namespace

const char *road_name(Road r)
{
	switch (r) {
	case Road::Emulation: return "Emulation";
	case Road::CephFS: return "CephFS";
	case Road::PosixFuse: return "PosixOverCephFuse";
	}
	return "?";
}

std::string ceph_dir() { return env("KOLVAR_CEPH_DIR"); }
std::string ceph_mount() { return env("KOLVAR_CEPH_MOUNT"); }

// CephFS needs only the sandbox directory; PosixFuse needs that and the mount, because its tree is
// still created through the admin mount.
std::optional<std::string> road_unavailable(Road r)
{
	if (r != Road::Emulation && ceph_dir().empty())
		return "KOLVAR_CEPH_DIR is not set";
	if (r == Road::PosixFuse && ceph_mount().empty())
		return "KOLVAR_CEPH_MOUNT is not set";
	return std::nullopt;
}

std::pair<int, std::string> run_command(const std::string &cmd)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	char buf[512];
	size_t n;
	while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int status = p != nullptr ? pclose(p) : -1;
	// Gives -1 when popen or pclose fails and also when the shell died from a signal; a command
	// that ends with exit 3 gives 3.
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Site::Site(Road road, const kolvar::Identity &who)
	: road_(road), mem_(memctx_new(nullptr)), frame_(memctx_stackframe())
{
	kolvar::modules::set_search_path({KOLVAR_TEST_MODULE_DIR});
	std::string name = "security" + std::to_string(site_counter++);
	service_ = kolvar::param::add_share(name);
	// mkdtemp overwrites the X's in place, so it needs a writable string, and it creates the
	// directory with mode 0700.
	std::string tmpl = (std::filesystem::temp_directory_path() / "kolvar-security.XXXXXX").string();
	if (mkdtemp(tmpl.data()) == nullptr)
		fail("mkdtemp", errno);
	temp_ = tmpl;
	chmod(temp_.c_str(), 0755); // other identities must reach the share
	if (road == Road::Emulation) {
		root_ = temp_ + "/share";
		outside_ = temp_ + "/outside";
		if (::mkdir(root_.c_str(), 0755) != 0)
			fail(root_, errno);
		kolvar::param::set(service_, "vfs objects", "orvane posix");
		kolvar::param::set(service_, "posix:emulate snapshots", "yes");
		kolvar::param::set(service_, "path", root_);
	} else {
		int rc = ceph_create(&admin_, "kolvar");
		if (rc == 0)
			rc = ceph_conf_read_file(admin_, (ceph_dir() + "/ceph.conf").c_str());
		if (rc == 0)
			rc = ceph_mount(admin_, "/");
		if (rc != 0)
			fail("mounting the sandbox", -rc);
		// The process id separates concurrent test runs and the counter separates sites within
		// one, as in /kolvar-security-1234-security0. A recycled process id can meet leftovers of
		// an earlier run, hence the removals before the mkdir.
		root_ = "/kolvar-security-" + std::to_string(getpid()) + "-" + name;
		outside_ = root_ + "-outside";
		ceph_remove_tree(admin_, root_);
		ceph_remove_tree(admin_, outside_);
		if ((rc = ceph_mkdir(admin_, root_.c_str(), 0755)) != 0)
			fail(root_, -rc);
		if (road == Road::CephFS) {
			kolvar::param::set(service_, "vfs objects", "orvane cephfs");
			kolvar::param::set(service_, "ceph:config_file", ceph_dir() + "/ceph.conf");
			kolvar::param::set(service_, "ceph:user_id", "kolvar");
			kolvar::param::set(service_, "path", root_);
		} else {
			kolvar::param::set(service_, "vfs objects", "orvane posix");
			// root_ is a path from the cluster's root, so this holds only if the ceph-fuse mount
			// shows that same root.
			kolvar::param::set(service_, "path", ceph_mount() + root_);
		}
	}
	make_outside();
	conn_ = kolvar::Connection::open(service_, who);
}

void Site::make_outside()
{
	const std::pair<std::string, std::string> files[] = {{"secret", "outside secret"},
							     {"sub/deeper", "deeper secret"}};
	if (admin_ == nullptr) {
		std::filesystem::create_directories(outside_ + "/sub");
		for (const auto &[rel, data] : files) {
			int fd = ::open((outside_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
				fail(outside_ + "/" + rel, errno);
			::close(fd);
		}
		return;
	}
	ceph_mkdirs(admin_, (outside_ + "/sub").c_str(), 0755);
	for (const auto &[rel, data] : files) {
		int fd = ceph_open(admin_, (outside_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// A negative result and a short write both count as failure; with a valid descriptor
		// either is reported as EIO.
		if (fd < 0 || ceph_write(admin_, fd, data.data(), static_cast<int64_t>(data.size()), 0) !=
				      static_cast<int>(data.size()))
			fail(outside_ + "/" + rel, fd < 0 ? -fd : EIO);
		ceph_close(admin_, fd);
	}
}

// The order matters. Snapshots are removed through the chain, so conn_ must still be open, and
// ceph_remove_tree expects none to be left. admin_ goes last because remove_tree works through it.
Site::~Site()
{
	for (auto it = snaps_.rbegin(); it != snaps_.rend(); ++it)
		remove_snapshot(it->first, it->second);
	conn_.reset();
	remove_tree();
	memctx_free(frame_);
	memctx_free(mem_);
	if (admin_ != nullptr) {
		ceph_unmount(admin_);
		ceph_release(admin_);
	}
}

void Site::remove_tree()
{
	// The error code overload reports failures here instead of throwing a filesystem error out of
	// the destructor.
	std::error_code ec;
	if (!temp_.empty())
		std::filesystem::remove_all(temp_, ec);
	if (admin_ != nullptr) {
		ceph_remove_tree(admin_, root_);
		ceph_remove_tree(admin_, outside_);
	}
}

std::string Site::local_outside() const
{
	switch (road_) {
	case Road::Emulation: return outside_;
	case Road::PosixFuse: return ceph_mount() + outside_;
	case Road::CephFS: break;
	}
	return {};
}

std::string Site::digest_outside()
{
	return admin_ != nullptr ? digest_ceph(admin_, outside_) : digest_local(outside_);
}

// Each call writes a new numbered file, so earlier configurations stay valid. extra lands after
// the road's options and so belongs to [share] unless it opens a section of its own.
std::string Site::kolvar_config(const std::string &chain, const std::string &extra)
{
	std::string text = "[global]\n\tmodules dir = " + std::string(KOLVAR_TEST_MODULE_DIR) +
			   "\n[share]\n\tvfs objects = " + chain + "\n";
	switch (road_) {
	case Road::Emulation:
		text += "\tpath = " + root_ + "\n\tposix:emulate snapshots = yes\n";
		break;
	case Road::CephFS:
		text += "\tpath = " + root_ + "\n\tceph:config_file = " + ceph_dir() +
			"/ceph.conf\n\tceph:keyring = " + ceph_dir() + "/keyring\n\tceph:user_id = kolvar\n";
		break;
	case Road::PosixFuse:
		text += "\tpath = " + ceph_mount() + root_ + "\n";
		break;
	}
	static std::atomic<int> counter {0};
	std::string path = temp_ + "/smb" + std::to_string(counter++) + ".conf";
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	text += extra;
	if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		fail(path, errno);
	::close(fd);
	return path;
}

// Only the CephFS road lists through admin_; PosixFuse goes through its mount even though admin_
// is set. A directory that cannot be opened yields an empty list, not an error.
std::vector<std::string> Site::list(const std::string &dir)
{
	std::vector<std::string> out;
	if (admin_ != nullptr && road_ == Road::CephFS) {
		ceph_dir_result *d = nullptr;
		if (ceph_opendir(admin_, (root_ + "/" + dir).c_str(), &d) == 0) {
			while (dirent *e = ceph_readdir(admin_, d))
				out.emplace_back(e->d_name);
			ceph_closedir(admin_, d);
		}
	} else {
		std::error_code ec;
		for (const auto &e : std::filesystem::directory_iterator(local_root() + "/" + dir, ec))
			out.push_back(e.path().filename().string());
	}
	std::erase_if(out, [](const std::string &n) { return n == "." || n == ".."; });
	std::sort(out.begin(), out.end());
	return out;
}

NTTIME Site::adopt_snapshot(const std::string &dir, const std::string &name)
{
	std::string entry = dir + "/.snap/" + name;
	// Recorded before the birth time is read, so the snapshot is still removed if that read
	// throws.
	snaps_.emplace_back(dir, name);
	char buf[64] = {};
	ssize_t n = smb_vfs_call_getxattr(top(), fname(entry), "ceph.snap.btime", buf, sizeof(buf) - 1);
	if (n <= 0)
		fail("birth time of " + entry, errno);
	// Parsing stops at the first non-digit, so a value like 1700000000.25 counts as 1700000000.
	// Two snapshots born in the same second therefore get equal stamps.
	return unix_to_nt_time(static_cast<time_t>(std::strtoll(buf, nullptr, 10)));
}

std::string Site::local_root() const
{
	switch (road_) {
	case Road::Emulation: return root_;
	case Road::PosixFuse: return ceph_mount() + root_;
	case Road::CephFS: break;
	}
	return {};
}

std::unique_ptr<kolvar::Connection> Site::connect_as(const kolvar::Identity &who)
{
	return kolvar::Connection::open(service_, who);
}

// Records are allocated on mem_ and pile up until the site is destroyed; callers do not free them.
// A twrp of 0 names the live file.
smb_filename *Site::fname(const std::string &path, NTTIME twrp)
{
	return synthetic_smb_fname(mem_, path.c_str(), nullptr, nullptr, twrp, 0);
}

void Site::mkdir(const std::string &path, mode_t mode)
{
	if (smb_vfs_call_mkdirat(top(), cwd(), fname(path), mode) != 0)
		fail("mkdir " + path, errno);
}

void Site::write(const std::string &path, const std::string &data, mode_t mode)
{
	files_struct fsp {};
	fsp.conn = conn_->conn();
	fsp.fsp_name = fname(path);
	fsp.fd = -1;
	int fd = smb_vfs_call_openat(top(), cwd(), fsp.fsp_name, &fsp, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		fail("create " + path, errno);
	fsp.fd = fd;
	ssize_t n = smb_vfs_call_pwrite(top(), &fsp, data.data(), data.size(), 0);
	// Saved at once, since the close below may overwrite errno.
	int err = errno;
	smb_vfs_call_close(top(), &fsp);
	if (n != static_cast<ssize_t>(data.size()))
		fail("write " + path, err);
}

void Site::set_xattr(const std::string &path, const std::string &name, const std::string &value)
{
	if (smb_vfs_call_setxattr(top(), fname(path), name.c_str(), value.data(), value.size(), 0) != 0)
		fail("setxattr " + path, errno);
}

void Site::symlink(const std::string &target, const std::string &path)
{
	if (smb_vfs_call_symlinkat(top(), fname(target), cwd(), fname(path)) != 0)
		fail("symlink " + path, errno);
}

NTTIME Site::snapshot(const std::string &dir, const std::string &name)
{
	std::string entry = dir + "/.snap/" + name;
	// Permission is granted for this one call and withdrawn before any throw, so a failed snapshot
	// does not leave the connection able to change snapshots. errno is saved before the switch
	// back.
	conn_->allow_snapshot_changes(true); // the site's administrator takes it
	int rc = smb_vfs_call_mkdirat(top(), cwd(), fname(entry), 0755);
	int err = errno;
	conn_->allow_snapshot_changes(false);
	if (rc != 0)
		fail("snapshot " + entry, err);
	return adopt_snapshot(dir, name);
}

void Site::remove_snapshot(const std::string &dir, const std::string &name)
{
	conn_->allow_snapshot_changes(true);
	// The result is ignored, and the entry leaves snaps_ either way, so removal is tried once.
	smb_vfs_call_unlinkat(top(), cwd(), fname(dir + "/.snap/" + name), AT_REMOVEDIR);
	conn_->allow_snapshot_changes(false);
	std::erase(snaps_, std::make_pair(dir, name));
}

// An empty file gives an empty string, while nullopt means the open or a read failed. err is
// written only on failure.
std::optional<std::string> Site::read(const std::string &path, NTTIME twrp, int *err)
{
	files_struct fsp {};
	fsp.conn = conn_->conn();
	fsp.fsp_name = fname(path, twrp);
	fsp.fd = -1;
	int fd = smb_vfs_call_openat(top(), cwd(), fsp.fsp_name, &fsp, O_RDONLY, 0);
	if (fd < 0) {
		if (err != nullptr)
			*err = errno;
		return std::nullopt;
	}
	fsp.fd = fd;
	std::string data;
	char buf[4096];
	ssize_t n;
	// The bytes collected so far are the next offset: a 5000-byte file is read as 4096 at 0, 904
	// at 4096, then 0 at 5000, which ends the loop.
	while ((n = smb_vfs_call_pread(top(), &fsp, buf, sizeof(buf), static_cast<off_t>(data.size()))) > 0)
		data.append(buf, static_cast<size_t>(n));
	int read_err = errno;
	smb_vfs_call_close(top(), &fsp);
	if (n < 0) {
		if (err != nullptr)
			*err = read_err;
		return std::nullopt;
	}
	return data;
}

std::string Site::digest()
{
	// PosixFuse is digested through admin_ too, so neither the chain nor the ceph-fuse mount
	// stands between the digest and the tree.
	return admin_ != nullptr ? digest_ceph(admin_, root_) : digest_local(root_);
}

} // namespace security
