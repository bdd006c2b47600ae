// "syscalls": a bottom layer that answers each operation the lookups and
// listings need with the one system call it stands for, on paths relative
// to the share's root, and reads "ceph.snap.btime" where the posix layer's
// snapshot emulation keeps it ("user.ceph.snap.btime" on the entry). With
// the module on top, the gap to the floor is the module's and the host's
// own, since the layer adds no system call. It serves stat, openat, close,
// pread, the directory stream calls, get_nt_acl_at and getxattr.
#pragma once

namespace bench {

// Registers the layer as "syscalls" (once per process).
void register_syscall_layer();

} // namespace bench
