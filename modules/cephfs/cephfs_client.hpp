// One connection's libcephfs client: the mount, and what the layer must
// remember about the descriptors and directory streams it handed out.
#pragma once

#include <cephfs/libcephfs.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kolvar/vfs.h>

#include "cephfs_lane.hpp"
#include "cephfs_resolve.hpp"

namespace kolvar::cephfs {

// Share options the client is made from.
struct Options {
	std::string share;       // the share's name, for messages
	std::string user_id;     // "ceph:user_id", the client id without "client."
	std::string config_file; // "ceph:config_file"
	std::string keyring;     // "ceph:keyring", empty: the configuration's
	std::string filesystem;  // "ceph:filesystem", empty: the default one
	std::string snapdir;     // "ceph:snapdir", the snapshot directory name
	std::string root;        // the share's connect path inside the file system
	bool wide_links = false; // "wide links": paths may leave the share
	int timeout = 30;        // "ceph:timeout", seconds a request may wait for the cluster
	// Who the connection acts as: the client checks every call's permissions
	// against it, as the kernel does for the posix layer. None: the process.
	bool has_user = false;
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;

	static Options of_share(int snum, const char *connectpath);
};

// The kind of daemon a request waits for, named in the message when it
// does not answer.
enum class Daemon { monitor, mds, osd };

struct PendingMount;

// A created (and, once mount() succeeded, mounted) libcephfs handle.
class Mount {
public:
	Mount() = default;
	~Mount();
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	// Creates and configures the handle and meets the monitors.
	// 0 or a negated errno.
	int init(const Options &opts);
	// Then opens the file system (meets an MDS) and enters opts.root.
	int mount(const Options &opts);
	ceph_mount_info *get() const { return m_; }

private:
	ceph_mount_info *m_ = nullptr;
	bool mounted_ = false;
};

// A directory stream: libcephfs's result and the descriptor it was opened
// for, both of the mount of generation gen.
struct DirStream {
	ceph_dir_result *res = nullptr;
	int fd = -1;
	unsigned gen = 0;
	struct dirent entry {};
};

// handle->data of the cephfs layer.
class Client {
public:
	explicit Client(Options opts);
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Mounts within the share's timeout and finds the share root on the
	// new mount. 0 or a negated errno.
	int connect();
	// Whether the connection acts as root, to whom the kernel's rules for
	// privileged attributes do not apply.
	bool privileged() const { return privileged_; }
	// Runs body() as one request that waits on daemon kind `who`, and
	// returns its result; fail when it could not run or did not end in
	// time, with errno set.
	//
	// First the connection is made ready: a mount that was lost (the client
	// evicted, or abandoned) is replaced by a new one. Then body runs on the
	// mount's lane, and the caller waits for it the share's timeout and a
	// second (libcephfs's own monitor and OSD bounds answer first where they
	// apply). A request that ran past that fails with ETIMEDOUT, one line
	// names the share and the daemon kind, and its mount is abandoned: never
	// used again, released by the stuck thread when libcephfs returns. A new
	// mount is begun at once; requests fail at once with ETIMEDOUT until it
	// is made, and the first after that takes it. The next request after
	// the cluster ended the session mounts anew too, waiting for it. body
	// must follow the lane's rule: libcephfs is called through blocking(),
	// on the worker's own memory.
	template <typename T, typename Body> T run(Daemon who, T fail, Body &&body)
	{
		if (Lane::on_worker())
			return body(); // inside a request already
		if (int rc = ready(); rc < 0) {
			errno = -rc;
			return fail;
		}
		T out = fail;
		auto task = [&] { out = body(); };
		auto start = std::chrono::steady_clock::now();
		if (!lane_->run(task, deadline())) {
			abandon(who);
			return fail;
		}
		settle(who, start);
		return out;
	}
	// The mount is gone for good (the cluster ended the session): the
	// next request reconnects.
	void lost() { lost_ = true; }
	ceph_mount_info *m() const { return mount_ != nullptr ? mount_->get() : nullptr; }
	const Options &options() const { return opts_; }
	// Says that the cluster did not answer: one line naming the share and who.
	void report_timeout(Daemon who);

	// Where every walk starts, and its limits: of the current mount.
	const WalkBase &base() const { return base_; }
	// The absolute path of path as the current directory sees it (text
	// only: the resolver walks it).
	std::string absolute(std::string_view path) const;
	// The current directory's resolved path.
	const std::string &cwd() const { return cwd_; }
	void set_cwd(std::string path) { cwd_ = std::move(path); }

	// Descriptors, each with the absolute path it was opened with and
	// whether it was opened for writing. The layer hands out its own
	// numbers, which carry the mount's generation: a descriptor of a mount
	// that was replaced is never taken for one of the new mount.
	// remember() takes libcephfs's descriptor and returns the layer's, or
	// a negated errno.
	int remember(int ceph_fd, std::string path, bool writable);
	// libcephfs's descriptor for the layer's; -ESTALE for one of a mount
	// that was replaced, -EBADF for no descriptor.
	int ceph_fd(int fd) const;
	const std::string *path_of(int fd) const;
	bool writable(int fd) const { return writable_.count(fd) != 0; }
	int close(int fd); // 0 or a negated errno

	DirStream *add_stream(std::unique_ptr<DirStream> s);
	int close_stream(DirStream *s); // closes its descriptor too
	bool owns(DirStream *s) const { return streams_.count(s) != 0; }
	unsigned generation() const { return gen_; }

private:
	// The share root (and its walk base) on the new mount; the current
	// directory walked again on it. 0 or a negated errno.
	int find_root();
	void keep_cwd(std::string share_root);
	void drop_mount();
	int ready();
	void begin_mount();
	std::chrono::steady_clock::duration deadline() const;
	// A request ran past the deadline: says so, and leaves its mount.
	void abandon(Daemon who);
	// After a request: errno as the caller should see it, and what it
	// says of the mount.
	void settle(Daemon who, std::chrono::steady_clock::time_point start);

	Options opts_;
	// Released (by drop_mount) after every stream, descriptor and inode of
	// it; the lane's worker holds it too.
	std::shared_ptr<Mount> mount_;
	std::unique_ptr<Lane> lane_;
	// A mount being made on a thread of its own, not yet taken.
	std::shared_ptr<PendingMount> pending_;
	Daemon unanswered_ = Daemon::mds; // who last did not answer in time
	InodeRef root_;
	WalkBase base_;
	std::string cwd_;
	bool privileged_ = false;
	unsigned gen_ = 0;
	bool lost_ = false;
	std::map<int, std::string> fd_paths_;
	std::set<int> writable_;
	std::set<DirStream *> streams_;
};

} // namespace kolvar::cephfs
