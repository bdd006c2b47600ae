// memfs internals: the tree, path resolution, descriptors and directory
// streams. Shared by the tree-building API and the layer's operations.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memfs.hpp"

namespace memfs {

struct Node {
	mode_t fmt = S_IFDIR; // S_IFDIR, S_IFREG, S_IFLNK, or what mknodat made
	mode_t perm = 0755;
	uid_t uid = MemFs::kUid;
	gid_t gid = MemFs::kGid;
	dev_t rdev = 0;
	ino_t ino = 0;
	nlink_t nlink = 1;
	unsigned int flags = 0;
	std::string data; // file contents or symlink target
	std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;
	std::vector<std::pair<std::string, std::string>> xattrs;
	std::weak_ptr<Node> parent;
	struct timespec atime {}, mtime {}, ctime {}, btime {};

	bool is_dir() const { return fmt == S_IFDIR; }
	bool is_link() const { return fmt == S_IFLNK; }
	std::shared_ptr<Node> child(std::string_view name) const;
	void remove_child(std::string_view name);
	const std::string *find_xattr(std::string_view name) const;
	void fill_stat(struct stat *st) const;
};
using NodeP = std::shared_ptr<Node>;

// A node found by path, or the errno of the failed lookup.
struct Lookup {
	NodeP node;
	int err = 0;
};

// Where a new name goes: its directory and the last component.
struct Place {
	NodeP dir;
	std::string leaf;
	int err = 0;
};

struct Stream {
	int fd;
	std::vector<std::string> names;
	std::vector<NodeP> nodes;
	size_t pos = 0;
	struct dirent ent {};
};

struct MemFs::Impl {
	NodeP root;
	NodeP cwd;
	ino_t next_ino = 2;
	std::map<int, NodeP> fds;
	std::map<Stream *, std::unique_ptr<Stream>> streams;

	Impl();
	NodeP make(mode_t fmt, mode_t perm);
	// Resolve path from base; an absolute path must start with connectpath.
	Lookup resolve(const NodeP &base, std::string_view path, bool follow_last,
		       std::string_view connectpath, int depth = 0) const;
	Place place(const NodeP &base, std::string_view path,
		    std::string_view connectpath) const;
	// Link child under dir as name.
	void attach(const NodeP &dir, const std::string &name, const NodeP &child);
	// The path of node from the root, "" for the root itself.
	std::string path_of(const NodeP &node) const;
	int new_fd(const NodeP &node);
	// Tree-building helpers: relative to the root, parents made as needed.
	NodeP ensure_dir(std::string_view path);
	NodeP must(std::string_view path) const;
};

} // namespace memfs
