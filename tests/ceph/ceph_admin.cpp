/*
 * Wraps libcephfs calls in exceptions and standard types, over one mount held in m_ from
 * constructor to destructor. check() turns a negative return into a std::runtime_error, while
 * exists(), has_xattr() and the first probe in remove_tree() take failure as an answer. The mount
 * is made at "/", so paths start at the root of the file system. Reads, writes and listings close
 * their handle before a failure is thrown.
 */
#include "ceph_admin.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace cephtest {
namespace {

// libcephfs returns the error itself as a negative errno value, so rc is negated for the text and
// errno is not consulted. Zero or more passes through, which lets a caller check and keep a
// descriptor or a length in one expression.
int check(int rc, const std::string &what, const std::string &path)
{
	if (rc < 0)
		throw std::runtime_error(what + " " + path + ": " + std::strerror(-rc));
	return rc;
}

std::string env(const char *name)
{
	const char *v = std::getenv(name);
	return v != nullptr ? v : "";
}

} // namespace

std::string sandbox_dir() { return env("KOLVAR_CEPH_DIR"); }
std::string sandbox_mount() { return env("KOLVAR_CEPH_MOUNT"); }

CephAdmin::CephAdmin(const std::string &dir)
{
	// A failure here leaves nothing to release, so it stands outside the try.
	check(ceph_create(&m_, "kolvar"), "ceph_create", dir);
	try {
		check(ceph_conf_read_file(m_, (dir + "/ceph.conf").c_str()), "conf", dir);
		check(ceph_mount(m_, "/"), "mount", dir);
	} catch (...) {
		// The destructor does not run for an object whose constructor throws, so the handle is
		// released here.
		ceph_release(m_);
		throw;
	}
}

CephAdmin::~CephAdmin()
{
	// Release refuses a handle that is still mounted, so unmounting comes first.
	ceph_unmount(m_);
	ceph_release(m_);
}

void CephAdmin::mkdirs(const std::string &path, mode_t mode)
{
	check(ceph_mkdirs(m_, path.c_str(), mode), "mkdirs", path);
}

void CephAdmin::write(const std::string &path, const std::string &data)
{
	int fd = check(ceph_open(m_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), "open", path);
	int rc = ceph_write(m_, fd, data.data(), static_cast<int64_t>(data.size()), 0);
	ceph_close(m_, fd);
	check(rc, "write", path);
}

std::string CephAdmin::read(const std::string &path)
{
	int fd = check(ceph_open(m_, path.c_str(), O_RDONLY, 0), "open", path);
	std::string out;
	char buf[4096];
	int rc;
	// The bytes gathered so far give the next offset: a 5000-byte file takes reads at 0, 4096 and
	// 5000, the last returning 0 and ending the loop.
	while ((rc = ceph_read(m_, fd, buf, sizeof buf, static_cast<int64_t>(out.size()))) > 0)
		out.append(buf, static_cast<size_t>(rc));
	ceph_close(m_, fd);
	check(rc, "read", path);
	return out;
}

void CephAdmin::unlink(const std::string &path) { check(ceph_unlink(m_, path.c_str()), "unlink", path); }

void CephAdmin::chmod(const std::string &path, mode_t mode)
{
	check(ceph_chmod(m_, path.c_str(), mode), "chmod", path);
}

void CephAdmin::mksnap(const std::string &dir, const std::string &name)
{
	check(ceph_mksnap(m_, dir.c_str(), name.c_str(), 0755, nullptr, 0), "mksnap " + name, dir);
}

void CephAdmin::rmsnap(const std::string &dir, const std::string &name)
{
	check(ceph_rmsnap(m_, dir.c_str(), name.c_str()), "rmsnap " + name, dir);
}

std::vector<std::string> CephAdmin::list(const std::string &path)
{
	ceph_dir_result *d = nullptr;
	check(ceph_opendir(m_, path.c_str(), &d), "opendir", path);
	std::vector<std::string> names;
	struct dirent de {};
	int rc;
	while ((rc = ceph_readdir_r(m_, d, &de)) > 0)
		if (std::strcmp(de.d_name, ".") != 0 && std::strcmp(de.d_name, "..") != 0)
			names.emplace_back(de.d_name);
	ceph_closedir(m_, d);
	check(rc, "readdir", path);
	std::sort(names.begin(), names.end());
	return names;
}

struct stat CephAdmin::stat(const std::string &path)
{
	struct ceph_statx stx {};
	check(ceph_statx(m_, path.c_str(), &stx, CEPH_STATX_BASIC_STATS, AT_SYMLINK_NOFOLLOW),
	      "stat", path);
	struct stat st {};
	st.st_size = static_cast<off_t>(stx.stx_size);
	st.st_mode = stx.stx_mode;
	st.st_uid = stx.stx_uid;
	st.st_gid = stx.stx_gid;
	st.st_ino = static_cast<ino_t>(stx.stx_ino);
	st.st_atim = stx.stx_atime;
	st.st_mtim = stx.stx_mtime;
	st.st_ctim = stx.stx_ctime;
	return st;
}

bool CephAdmin::exists(const std::string &path)
{
	struct ceph_statx stx {};
	return ceph_statx(m_, path.c_str(), &stx, CEPH_STATX_MODE, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string CephAdmin::xattr(const std::string &path, const std::string &name)
{
	char buf[256];
	// A value longer than buf makes the call fail, and so throws, rather than come back cut.
	int rc = check(ceph_getxattr(m_, path.c_str(), name.c_str(), buf, sizeof buf),
		       "getxattr " + name, path);
	return std::string(buf, static_cast<size_t>(rc));
}

bool CephAdmin::has_xattr(const std::string &path, const std::string &name)
{
	char buf[256];
	return ceph_getxattr(m_, path.c_str(), name.c_str(), buf, sizeof buf) >= 0;
}

void CephAdmin::set_xattr(const std::string &path, const std::string &name, const std::string &value)
{
	check(ceph_setxattr(m_, path.c_str(), name.c_str(), value.data(), value.size(), 0),
	      "setxattr " + name, path);
}

timespec CephAdmin::btime(const std::string &snap_entry)
{
	return parse_btime(xattr(snap_entry, "ceph.snap.btime"));
}

// Goes depth first, since rmdir takes only an empty directory. A path that is not there is left
// without an error, and a link to a directory is unlinked, its target not entered.
void CephAdmin::remove_tree(const std::string &path)
{
	struct ceph_statx stx {};
	if (ceph_statx(m_, path.c_str(), &stx, CEPH_STATX_MODE, AT_SYMLINK_NOFOLLOW) < 0)
		return;
	if (!S_ISDIR(stx.stx_mode)) {
		unlink(path);
		return;
	}
	for (const auto &name : list(path))
		remove_tree(path + "/" + name);
	check(ceph_rmdir(m_, path.c_str()), "rmdir", path);
}

} // namespace cephtest
