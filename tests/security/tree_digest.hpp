// A digest of a whole tree as seen from outside the layers under test:
// one line per object with its path, type and mode, owner, size, modification
// time, contents (or link target) and extended attributes, sorted. Two
// digests are equal exactly when nothing a client could change differs.
#pragma once

#include <string>

#define _FILE_OFFSET_BITS 64
#include <cephfs/libcephfs.h>

namespace security {

// The tree below root on the local file system, snapshot directories
// included since they are ordinary directories there.
std::string digest_local(const std::string &root);

// The tree below root on a CephFS mount, descending into each directory's
// snapshot directory (snapdir) too, which CephFS leaves out of listings.
std::string digest_ceph(ceph_mount_info *m, const std::string &root,
			const std::string &snapdir = ".snap");

} // namespace security
