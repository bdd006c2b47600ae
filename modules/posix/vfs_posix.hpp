// The posix bottom layer: every operation of the VFS chain on the system's
// own calls, below a share's root. Options: "posix:emulate snapshots"
// switches on local snapshot emulation, whose snapshot directory is named by
// "ceph:snapdir" (default ".snap").
#pragma once

#include <kolvar/vfs.h>

// The layer's operation table.
const vfs_fn_pointers *vfs_posix_table();

// Registers the layer under "posix" in this process. NT_STATUS_OK also when
// this table is registered already.
NTSTATUS vfs_posix_register();
