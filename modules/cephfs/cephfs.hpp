// The cephfs bottom layer: every operation of the chain that libcephfs can
// carry, with one libcephfs client mount per connection.
//
// Share options: "ceph:config_file" (default /etc/ceph/ceph.conf),
// "ceph:user_id" (default kolvar), "ceph:keyring" (default: the one the
// configuration names), "ceph:filesystem" (default: the cluster's default),
// "ceph:snapdir" (default .snap), the snapshot directory name the client
// shows, and "ceph:timeout" (seconds, default 30), how long connecting and
// every request wait for the cluster (libcephfs's own bounds for monitor
// and OSD requests, and the mount's lane with its deadline for all,
// cephfs_lane.hpp). The share's "path" is a
// path inside the file system, and its boundary: unless "wide links = yes",
// no path may leave it, through a link or "..", and no change may be made
// through a stamped record (cephfs_resolve.hpp, cephfs_ops.cpp). A mount
// the cluster ended, or one given up on, is replaced, and the share root
// found again on it (cephfs_client.hpp). The layer registers as a bottom
// layer: the host lets it stand only last in a chain.
#pragma once

#include <kolvar/vfs.h>

namespace kolvar::cephfs {

extern const vfs_fn_pointers fns;

} // namespace kolvar::cephfs
