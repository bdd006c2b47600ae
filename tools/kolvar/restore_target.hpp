// Where restore writes: the live tree of the share (through the chain), or
// a local directory outside it. Paths are relative to the target's root
// ("." the root itself); failures throw ActionFailed naming the path as the
// user would see it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "share.hpp"

namespace kolvar::cli {

struct Attribute {
	std::string name;
	std::string value;
};

// What a restored object keeps: owner, group, mode, times and extended
// attributes (DOS attributes and POSIX ACLs among them, both kept as
// attributes by the layers below).
struct Keep {
	struct stat st;
	std::vector<Attribute> xattrs;
};

// A file being written under a temporary name, linked over its target at
// commit; dropped uncommitted, it is removed.
class PendingFile {
public:
	virtual ~PendingFile() = default;
	virtual void write(const char *data, size_t n, off_t offset) = 0;
	// Owner first (which clears set-id bits), then mode, attributes, times;
	// sync when asked; then rename over the target.
	virtual void commit(const Keep &keep, bool sync) = 0;
};

class RestoreTarget {
public:
	virtual ~RestoreTarget() = default;

	// The path as messages show it.
	virtual std::string shown(const std::string &rel) const = 0;
	virtual std::optional<struct stat> lstat_if_exists(const std::string &rel) = 0;
	virtual std::vector<std::string> list(const std::string &rel) = 0;

	virtual void mkdir(const std::string &rel) = 0;
	virtual std::unique_ptr<PendingFile> create(const std::string &rel) = 0;
	// A symbolic link or hard link at rel, replacing what is there.
	virtual void symlink(const std::string &rel, const std::string &target, const Keep &keep) = 0;
	virtual void hardlink(const std::string &existing, const std::string &rel) = 0;
	// Owner, mode, attributes and times of an existing directory.
	virtual void set_attributes(const std::string &rel, const Keep &keep) = 0;
	virtual void rename(const std::string &from, const std::string &to) = 0;
	// Remove a file, a link or a whole tree.
	virtual void remove_tree(const std::string &rel) = 0;
};

// The share's live tree below root (a share path without stamp).
std::unique_ptr<RestoreTarget> share_target(Share &share, const SharePath &root);
// A local directory tree below root (an absolute local path).
std::unique_ptr<RestoreTarget> local_target(const std::string &root);

// Whether a chown failure is the caller's lack of right to give files away,
// which (as cp -a does) leaves the owner as it comes.
inline bool owner_not_ours(int err)
{
	return err == EPERM || err == EINVAL;
}

// Attributes a previous version carries that are not the object's own:
// the snapshot's birth time (the emulation's bookkeeping).
inline bool is_internal_attribute(const std::string &name)
{
	return name.starts_with("user.ceph.snap.") || name.starts_with("ceph.");
}

// "rel/name", or name under the root.
inline std::string rel_child(const std::string &rel, const std::string &name)
{
	return rel == "." ? name : rel + "/" + name;
}

} // namespace kolvar::cli
