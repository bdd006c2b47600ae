// One connection's libcephfs client: the mount, and what the layer must
// remember about the descriptors and directory streams it handed out.
#pragma once

#include <cephfs/libcephfs.h>
#include <dirent.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kolvar/vfs.h>

#include "cephfs_resolve.hpp"

namespace kolvar::cephfs {

// Share options the client is made from.
struct Options {
	std::string user_id;     // "ceph:user_id", the client id without "client."
	std::string config_file; // "ceph:config_file"
	std::string keyring;     // "ceph:keyring", empty: the configuration's
	std::string filesystem;  // "ceph:filesystem", empty: the default one
	std::string snapdir;     // "ceph:snapdir", the snapshot directory name
	std::string root;        // the share's connect path inside the file system
	bool wide_links = false; // "wide links": paths may leave the share
	// Who the connection acts as: the client checks every call's permissions
	// against it, as the kernel does for the posix layer. None: the process.
	bool has_user = false;
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;

	static Options of_share(int snum, const char *connectpath);
};

// A created (and, once mount() succeeded, mounted) libcephfs handle.
class Mount {
public:
	Mount() = default;
	~Mount();
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	// Creates, configures and mounts; then enters opts.root. 0 or a negated errno.
	int mount(const Options &opts);
	ceph_mount_info *get() const { return m_; }

private:
	ceph_mount_info *m_ = nullptr;
	bool mounted_ = false;
};

// A directory stream: libcephfs's result and the descriptor it was opened for.
struct DirStream {
	ceph_dir_result *res = nullptr;
	int fd = -1;
	struct dirent entry {};
};

// handle->data of the cephfs layer.
class Client {
public:
	Client() = default;
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Mounts and finds the share root. 0 or a negated errno.
	int connect(const Options &opts);
	ceph_mount_info *m() const { return mount_.get(); }

	// Where every walk starts, and its limits.
	const WalkBase &base() const { return base_; }
	// The absolute path of path as the current directory sees it (text
	// only: the resolver walks it).
	std::string absolute(std::string_view path) const;
	// The current directory's resolved path.
	const std::string &cwd() const { return cwd_; }
	void set_cwd(std::string path) { cwd_ = std::move(path); }

	// Descriptors, each with the absolute path it was opened with and
	// whether it was opened for writing.
	void remember(int fd, std::string path, bool writable)
	{
		fd_paths_[fd] = std::move(path);
		if (writable)
			writable_.insert(fd);
		else
			writable_.erase(fd);
	}
	const std::string *path_of(int fd) const;
	bool writable(int fd) const { return writable_.count(fd) != 0; }
	int close(int fd); // 0 or a negated errno

	DirStream *add_stream(std::unique_ptr<DirStream> s);
	int close_stream(DirStream *s); // closes its descriptor too
	bool owns(DirStream *s) const { return streams_.count(s) != 0; }

private:
	Mount mount_; // declared first: released after every stream, descriptor and inode
	InodeRef root_;
	WalkBase base_;
	std::string cwd_;
	std::map<int, std::string> fd_paths_;
	std::set<int> writable_;
	std::set<DirStream *> streams_;
};

} // namespace kolvar::cephfs
