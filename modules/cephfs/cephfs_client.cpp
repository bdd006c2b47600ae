#include "cephfs_client.hpp"

#include <cerrno>
#include <vector>

#include <kolvar/config.hpp>
#include <kolvar/param.h>

#include "cephfs_path.hpp"

namespace kolvar::cephfs {

Options Options::of_share(int snum, const char *connectpath)
{
	Options o;
	o.user_id = lp_parm_const_string(snum, "ceph", "user_id", "kolvar");
	o.config_file = lp_parm_const_string(snum, "ceph", "config_file", "/etc/ceph/ceph.conf");
	o.keyring = lp_parm_const_string(snum, "ceph", "keyring", "");
	o.filesystem = lp_parm_const_string(snum, "ceph", "filesystem", "");
	o.snapdir = lp_parm_const_string(snum, "ceph", "snapdir", ".snap");
	o.root = connectpath != nullptr && connectpath[0] != '\0' ? connectpath : "/";
	o.wide_links = param::get_bool(snum, "wide links").value_or(false);
	return o;
}

Mount::~Mount()
{
	if (m_ == nullptr)
		return;
	if (mounted_)
		ceph_unmount(m_);
	ceph_release(m_);
}

int Mount::mount(const Options &opts)
{
	if (m_ != nullptr)
		return -EISCONN;
	int rc = ceph_create(&m_, opts.user_id.c_str());
	if (rc < 0) {
		m_ = nullptr;
		return rc;
	}
	if ((rc = ceph_conf_read_file(m_, opts.config_file.c_str())) < 0)
		return rc;
	if (!opts.keyring.empty() && (rc = ceph_conf_set(m_, "keyring", opts.keyring.c_str())) < 0)
		return rc;
	// The client shows snapshots under the name the share's layers look for.
	if ((rc = ceph_conf_set(m_, "client_snapdir", opts.snapdir.c_str())) < 0)
		return rc;
	if ((rc = ceph_init(m_)) < 0)
		return rc;
	if (opts.has_user) {
		std::vector<gid_t> groups = opts.groups;
		UserPerm *perms = ceph_userperm_new(opts.uid, opts.gid,
						    static_cast<int>(groups.size()), groups.data());
		if (perms == nullptr)
			return -ENOMEM;
		rc = ceph_mount_perms_set(m_, perms); // a deep copy
		ceph_userperm_destroy(perms);
		if (rc < 0)
			return rc;
	}
	if (!opts.filesystem.empty() &&
	    (rc = ceph_select_filesystem(m_, opts.filesystem.c_str())) < 0)
		return rc;
	if ((rc = ceph_mount(m_, "/")) < 0)
		return rc;
	mounted_ = true;
	return ceph_chdir(m_, opts.root.c_str());
}

Client::~Client()
{
	for (DirStream *s : streams_) {
		ceph_closedir(m(), s->res);
		delete s;
	}
	for (const auto &[fd, path] : fd_paths_)
		ceph_close(m(), fd);
}

int Client::connect(const Options &opts)
{
	int rc = mount_.mount(opts);
	if (rc < 0)
		return rc;
	// The share root as the file system names it, links in "path" resolved.
	const char *cwd = ceph_getcwd(m());
	if (cwd == nullptr)
		return -EIO;
	base_.m = m();
	base_.perms = ceph_mount_perms(m());
	base_.wide = opts.wide_links;
	base_.root_path = opts.wide_links ? "/" : cwd;
	cwd_ = cwd;
	Inode *root = nullptr;
	if (opts.wide_links) {
		rc = ceph_ll_lookup_root(m(), &root);
	} else {
		struct ceph_statx stx {};
		// The walk starts at the current directory: the share root.
		rc = ceph_ll_walk(m(), ".", &root, &stx, CEPH_STATX_INO, 0, base_.perms);
	}
	if (rc < 0)
		return rc;
	root_ = InodeRef(m(), root);
	base_.root = root;
	return 0;
}

std::string Client::absolute(std::string_view path) const
{
	return join(cwd_, path);
}

const std::string *Client::path_of(int fd) const
{
	auto it = fd_paths_.find(fd);
	return it == fd_paths_.end() ? nullptr : &it->second;
}

int Client::close(int fd)
{
	fd_paths_.erase(fd);
	writable_.erase(fd);
	return ceph_close(m(), fd);
}

DirStream *Client::add_stream(std::unique_ptr<DirStream> s)
{
	DirStream *raw = s.get();
	streams_.insert(raw);
	s.release();
	return raw;
}

int Client::close_stream(DirStream *s)
{
	streams_.erase(s);
	std::unique_ptr<DirStream> owned(s);
	int rc = ceph_closedir(m(), s->res);
	int rc_fd = s->fd >= 0 ? close(s->fd) : 0;
	return rc < 0 ? rc : rc_fd;
}

} // namespace kolvar::cephfs
