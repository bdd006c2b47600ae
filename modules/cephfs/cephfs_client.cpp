#include "cephfs_client.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/param.h>

#include "cephfs_path.hpp"

namespace kolvar::cephfs {
namespace {

// The layer's descriptor: libcephfs's in the low bits, the mount's
// generation above them.
constexpr int kFdBits = 20;
constexpr unsigned kGenerations = 1u << 10;

const char *name_of(Daemon d)
{
	switch (d) {
	case Daemon::monitor: return "monitor";
	case Daemon::mds: return "MDS";
	case Daemon::osd: return "OSD";
	}
	return "cluster";
}

int timeout_of(int snum)
{
	const char *text = lp_parm_const_string(snum, "ceph", "timeout", "30");
	std::string_view v(text);
	int secs = 0;
	auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
	if (ec != std::errc() || end != v.data() + v.size() || secs <= 0 || secs > 86400) {
		DBG_ERR("\"ceph:timeout = %s\" is not a number of seconds (1 to 86400): using 30\n", text);
		return 30;
	}
	return secs;
}

} // namespace

// A mount made on a thread of its own, so that connecting is bounded even
// where libcephfs waits without one (an MDS that never answers). A mount
// given up on is released by that thread once libcephfs returns.
struct PendingMount {
	std::mutex mu;
	std::condition_variable cv;
	bool done = false;
	bool met_monitors = false;
	int rc = 0;
	std::unique_ptr<Mount> mount = std::make_unique<Mount>();
};

Options Options::of_share(int snum, const char *connectpath)
{
	Options o;
	o.user_id = lp_parm_const_string(snum, "ceph", "user_id", "kolvar");
	o.config_file = lp_parm_const_string(snum, "ceph", "config_file", "/etc/ceph/ceph.conf");
	o.keyring = lp_parm_const_string(snum, "ceph", "keyring", "");
	o.filesystem = lp_parm_const_string(snum, "ceph", "filesystem", "");
	o.snapdir = lp_parm_const_string(snum, "ceph", "snapdir", ".snap");
	o.timeout = timeout_of(snum);
	o.root = connectpath != nullptr && connectpath[0] != '\0' ? connectpath : "/";
	o.wide_links = param::get_bool(snum, "wide links").value_or(false);
	return o;
}

Mount::~Mount()
{
	if (m_ == nullptr)
		return;
	if (mounted_)
		ceph_unmount(m_); // -ENOTCONN, harmless, once the mount was aborted
	ceph_release(m_);
}

int Mount::init(const Options &opts)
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
	// The client judges permissions itself: without this it ignores POSIX
	// ACL entries, and a user an ACL lets in (or keeps out) is judged by
	// the mode alone.
	if ((rc = ceph_conf_set(m_, "client_acl_type", "posix_acl")) < 0)
		return rc;
	// libcephfs's own bounds: mounting, monitor requests (statfs) and OSD
	// requests (reads, writes) give up after the share's timeout.
	std::string secs = std::to_string(opts.timeout);
	for (const char *name : {"client_mount_timeout", "rados_mon_op_timeout", "rados_osd_op_timeout"})
		if ((rc = ceph_conf_set(m_, name, secs.c_str())) < 0)
			return rc;
	// The first write open would test the data pool with a write of its
	// own, which a full cluster refuses as EACCES; without it the write
	// itself fails, with ENOSPC. (A key without the pool's caps then
	// learns so at the first write instead of the open.)
	if ((rc = ceph_conf_set(m_, "client_check_pool_perm", "false")) < 0)
		return rc;
	return ceph_init(m_);
}

int Mount::mount(const Options &opts)
{
	int rc;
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

Client::Client(Options opts)
	: opts_(std::move(opts)), privileged_(opts_.has_user ? opts_.uid == 0 : geteuid() == 0)
{
}

Client::~Client()
{
	drop_mount();
	for (DirStream *s : streams_)
		delete s;
}

void Client::drop_mount()
{
	if (mount_ == nullptr)
		return;
	// A mount whose request ran past the deadline belongs to the stuck
	// worker: nothing more is asked of it here, and its last reference
	// (the worker's) unmounts it.
	bool abandoned = lane_ != nullptr && lane_->abandoned();
	lane_.reset(); // joins an idle worker
	bool live = !lost_ && !abandoned;
	for (DirStream *s : streams_)
		if (live && s->gen == gen_) {
			ceph_closedir(m(), s->res);
			s->res = nullptr;
		}
	if (live)
		for (const auto &[fd, path] : fd_paths_)
			ceph_close(m(), ceph_fd(fd));
	fd_paths_.clear();
	writable_.clear();
	if (abandoned)
		root_.forget();
	else
		root_.reset();
	base_ = WalkBase{};
	mount_.reset();
}

void Client::begin_mount()
{
	auto pending = std::make_shared<PendingMount>();
	quiet_thread([pending, opts = opts_] {
		int rc = pending->mount->init(opts);
		if (rc == 0) {
			{
				std::lock_guard lock(pending->mu);
				pending->met_monitors = true;
			}
			rc = pending->mount->mount(opts);
		}
		std::lock_guard lock(pending->mu);
		pending->rc = rc;
		pending->done = true;
		pending->cv.notify_all();
	}).detach();
	pending_ = std::move(pending);
}

int Client::connect()
{
	// A mount begun when a request ran past the deadline is not waited for
	// again: while the cluster does not answer it, requests fail at once
	// (so a request of the host, which may make several of the layer's,
	// is bounded by one deadline), and the first after it answered takes
	// it. Otherwise a new mount is waited for until the deadline
	// (libcephfs's mount timeout answers first where it applies).
	const bool begun_before = pending_ != nullptr;
	if (!begun_before)
		begin_mount();
	std::shared_ptr<PendingMount> pending = pending_;
	std::unique_lock lock(pending->mu);
	auto limit = begun_before ? std::chrono::steady_clock::duration::zero() : deadline();
	if (!pending->cv.wait_for(lock, limit, [&] { return pending->done; })) {
		// Not past the monitors yet: named as the request that did not
		// answer before, since this one did not wait.
		unanswered_ = pending->met_monitors ? Daemon::mds
			      : begun_before	    ? unanswered_
						    : Daemon::monitor;
		report_timeout(unanswered_);
		return -ETIMEDOUT;
	}
	pending_.reset();
	lock.unlock(); // its thread is done with it
	if (pending->rc < 0 && begun_before)
		return connect(); // that one failed meanwhile: try again, now
	if (pending->rc == -ETIMEDOUT)
		report_timeout(pending->met_monitors ? Daemon::mds : Daemon::monitor);
	if (pending->rc < 0)
		return pending->rc;
	mount_ = std::move(pending->mount);
	lane_ = std::make_unique<Lane>(mount_);
	lost_ = false;
	// Finding the share root asks the MDS too: on the lane, within the
	// deadline.
	int rc = -ETIMEDOUT;
	auto find = [&] { rc = find_root(); };
	if (!lane_->run(find, deadline()))
		report_timeout(Daemon::mds);
	if (rc < 0) {
		drop_mount();
		return rc;
	}
	return 0;
}

int Client::ready()
{
	if (mount_ != nullptr && !lost_)
		return 0;
	if (mount_ != nullptr) {
		drop_mount();
		gen_ = (gen_ + 1) % kGenerations;
		DBG_ERR("share \"%s\": reconnecting to the cluster\n", opts_.share.c_str());
	}
	return connect();
}

void Client::report_timeout(Daemon who)
{
	DBG_ERR("share \"%s\": no answer from the %s within %d s\n", opts_.share.c_str(),
		name_of(who), opts_.timeout);
}

int Client::find_root()
{
	// The share root as the file system names it, links in "path" resolved.
	const char *root_path = blocking(ceph_getcwd, m());
	if (root_path == nullptr)
		return -EIO;
	std::string share_root = root_path;
	base_.m = m();
	base_.perms = ceph_mount_perms(m());
	base_.wide = opts_.wide_links;
	base_.root_path = opts_.wide_links ? "/" : share_root;
	Inode *root = nullptr;
	int rc;
	if (opts_.wide_links) {
		rc = blocking(ceph_ll_lookup_root, m(), &root);
	} else {
		struct ceph_statx stx {};
		// The walk starts at the current directory: the share root.
		rc = blocking(ceph_ll_walk, m(), ".", &root, &stx, CEPH_STATX_INO, 0, base_.perms);
	}
	if (rc < 0)
		return rc;
	root_ = InodeRef(m(), root);
	base_.root = root;
	if (cwd_.empty())
		cwd_ = std::move(share_root);
	else
		keep_cwd(std::move(share_root));
	return 0;
}

void Client::keep_cwd(std::string share_root)
{
	// A new mount: the current directory of the old one is walked again
	// from the root, and where it is gone the share root takes its place.
	Resolved r;
	int rc = resolve(base_, cwd_, Last::follow, r);
	if (rc == 0 && !r.exists)
		rc = -ENOENT;
	struct ceph_statx stx {};
	if (rc == 0 && (rc = blocking(ceph_ll_getattr, m(), r.target(), &stx, CEPH_STATX_MODE,
				      0, base_.perms)) == 0 &&
	    !S_ISDIR(stx.stx_mode))
		rc = -ENOTDIR;
	if (rc == 0) {
		cwd_ = r.path;
		return;
	}
	DBG_DEBUG("share \"%s\": the current directory %s is not there on the new mount (%s): "
		  "back at the share root\n",
		  opts_.share.c_str(), cwd_.c_str(), strerror(-rc));
	cwd_ = std::move(share_root);
}

std::string Client::absolute(std::string_view path) const
{
	return join(cwd_, path);
}

int Client::remember(int ceph_fd, std::string path, bool writable)
{
	if (ceph_fd < 0 || ceph_fd >= (1 << kFdBits))
		return -EMFILE;
	int fd = static_cast<int>(gen_ << kFdBits) | ceph_fd;
	fd_paths_[fd] = std::move(path);
	if (writable)
		writable_.insert(fd);
	else
		writable_.erase(fd);
	return fd;
}

int Client::ceph_fd(int fd) const
{
	if (fd < 0)
		return -EBADF;
	if (static_cast<unsigned>(fd >> kFdBits) != gen_)
		return -ESTALE; // of a mount that was lost and replaced
	return fd & ((1 << kFdBits) - 1);
}

const std::string *Client::path_of(int fd) const
{
	auto it = fd_paths_.find(fd);
	return it == fd_paths_.end() ? nullptr : &it->second;
}

int Client::close(int fd)
{
	bool known = fd_paths_.erase(fd) != 0;
	writable_.erase(fd);
	if (ceph_fd(fd) == -ESTALE)
		return 0; // its mount, and the descriptor with it, are gone
	if (!known)
		return -EBADF;
	return blocking(ceph_close, m(), ceph_fd(fd));
}

DirStream *Client::add_stream(std::unique_ptr<DirStream> s)
{
	DirStream *raw = s.get();
	raw->gen = gen_;
	streams_.insert(raw);
	s.release();
	return raw;
}

int Client::close_stream(DirStream *s)
{
	streams_.erase(s);
	std::unique_ptr<DirStream> owned(s);
	if (s->gen != gen_ || s->res == nullptr)
		return 0; // its mount is gone, and its result with it
	int rc = blocking(ceph_closedir, m(), s->res);
	int rc_fd = s->fd >= 0 ? close(s->fd) : 0;
	return rc < 0 ? rc : rc_fd;
}

std::chrono::steady_clock::duration Client::deadline() const
{
	return std::chrono::seconds(opts_.timeout) + std::chrono::seconds(1);
}

void Client::abandon(Daemon who)
{
	report_timeout(who);
	unanswered_ = who;
	lost_ = true;
	// The new mount is begun at once, for the requests after this one.
	if (pending_ == nullptr)
		begin_mount();
	errno = ETIMEDOUT;
}

void Client::settle(Daemon who, std::chrono::steady_clock::time_point start)
{
	int err = errno;
	// libcephfs's file cache turns an OSD request that timed out into EIO.
	auto waited = std::chrono::steady_clock::now() - start;
	if (err == EIO && who == Daemon::osd && waited >= std::chrono::seconds(opts_.timeout))
		err = ETIMEDOUT;
	if (err == ETIMEDOUT)
		report_timeout(who);
	else if (err == ESHUTDOWN || err == ENOTCONN)
		lost(); // evicted (blocklisted): this mount answers nothing any more
	errno = err;
}

} // namespace kolvar::cephfs
