/*
 * Requests that carry a timewarp stamp. A stamped path record names a
 * previous version, and no previous version may ever change: a bottom layer
 * refuses every change whose record is stamped with EROFS, whatever the
 * layers above did or left undone.
 */
#ifndef KOLVAR_STAMP_H
#define KOLVAR_STAMP_H

#include <fcntl.h>
#include <stdbool.h>

#include "vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the record names a previous version. */
static inline bool vfs_fname_stamped(const struct smb_filename *smb_fname)
{
	return smb_fname != NULL && smb_fname->twrp != 0;
}

/* Whether the open file was opened through a stamped record. */
static inline bool vfs_fsp_stamped(const struct files_struct *fsp)
{
	return fsp != NULL && vfs_fname_stamped(fsp->fsp_name);
}

/* Whether an open with these flags may change what it opens (or create it). */
static inline bool vfs_open_changes(int flags)
{
	return (flags & O_ACCMODE) != O_RDONLY ||
	       (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

#ifdef __cplusplus
}
#endif

#endif
