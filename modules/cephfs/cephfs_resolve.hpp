// The cephfs layer's one resolver: what a path names, found one component
// at a time with libcephfs's inode calls, so that every operation acts on
// the inodes the walk reached and no path is resolved twice.
//
// Unless the share allows "wide links", the walk starts at the share root
// and never climbs above it: ".." at the root, and every absolute link
// (even one that points back in, as on the posix road), fail with EACCES.
// A relative link is followed below the directory that holds it, so a link
// that climbs out is refused too. With "wide links", absolute links and
// ".." lead anywhere in the file system, as libcephfs itself resolves them.
//
// The snapshot directory is a name like any other here: libcephfs's
// lookup of it gives the snapshots, and DIR/.snap/NAME/... lies below DIR.
#pragma once

#include <cephfs/libcephfs.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvar::cephfs {

// One reference on an inode of a mount, put back when it goes.
class InodeRef {
public:
	InodeRef() = default;
	InodeRef(ceph_mount_info *m, Inode *in) : m_(m), in_(in) {}
	~InodeRef() { reset(); }
	InodeRef(InodeRef &&o) noexcept : m_(o.m_), in_(std::exchange(o.in_, nullptr)) {}
	InodeRef &operator=(InodeRef &&o) noexcept
	{
		if (this != &o) {
			reset();
			m_ = o.m_;
			in_ = std::exchange(o.in_, nullptr);
		}
		return *this;
	}
	InodeRef(const InodeRef &) = delete;
	InodeRef &operator=(const InodeRef &) = delete;

	Inode *get() const { return in_; }
	explicit operator bool() const { return in_ != nullptr; }
	// Lets go without putting the reference back: the mount's unmount
	// drops what is left (for a mount no call may be made on any more).
	void forget() { in_ = nullptr; }
	void reset()
	{
		if (in_ != nullptr)
			ceph_ll_put(m_, in_);
		in_ = nullptr;
	}

private:
	ceph_mount_info *m_ = nullptr;
	Inode *in_ = nullptr;
};

// Whether the last component is followed when it is a link.
enum class Last { follow, nofollow };

// Where the walk starts and what it may not leave.
struct WalkBase {
	ceph_mount_info *m = nullptr;
	const UserPerm *perms = nullptr;
	Inode *root = nullptr; // the share root, or with wide links the file system's
	std::string root_path; // its absolute path, "/" for the file system's
	bool wide = false;
};

// One directory entry the walk went through, and the reference it holds.
struct Step {
	std::string name;
	InodeRef in;
};

// What a path resolved to: the inodes walked from the root (the root itself
// not among them), ending with the object when it exists. The path names the
// root or a directory reached by "." or ".." (no name of its own), or an
// entry `name` of a directory; such an entry may be missing (yet), so that
// a creating call can make it.
struct Resolved {
	Inode *root = nullptr;   // borrowed from the walk's base
	std::vector<Step> chain;
	std::string name;        // the entry's name; empty when it has none
	bool exists = false;
	// The last component was a link, followed (as a trailing "/" asks even
	// of a call that does not follow): name is then its target's, not its own.
	bool through_link = false;
	std::string path;        // absolute, with no link, "." or ".." left

	// The object, or null when it is missing.
	Inode *target() const;
	// The directory holding name, or null when the path has no name.
	Inode *parent() const;
	bool has_name() const { return !name.empty(); }
};

// Resolves abs, an absolute path. 0 or a negated errno: -EACCES for one
// that would leave the share, -ENOENT for a missing directory on the way,
// -ENOTDIR, -ELOOP (more than 40 links).
int resolve(const WalkBase &base, std::string_view abs, Last last, Resolved &out);

} // namespace kolvar::cephfs
