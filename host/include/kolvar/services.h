/*
 * Host services a layer calls: path records, directory reading through the
 * chain, the access check, number parsing and string helpers.
 */
#ifndef KOLVAR_SERVICES_H
#define KOLVAR_SERVICES_H

#include "debug.h"
#include "memctx.h"
#include "param.h"
#include "vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A new path record owned by ctx, holding its own copies of base_name and
 * stream_name (either may be NULL), the status psbuf (NULL: zeroes), twrp
 * and flags. NULL when out of memory.
 */
struct smb_filename *synthetic_smb_fname(MEM_CTX *ctx, const char *base_name,
					 const char *stream_name,
					 const struct stat *psbuf, NTTIME twrp,
					 uint32_t flags);

/*
 * A copy of in owned by ctx, or NULL. The copy owns its own duplicates of
 * the names; releasing it releases those, never a buffer its base_name was
 * later pointed at. fsp is shared, not copied.
 */
struct smb_filename *cp_smb_filename(MEM_CTX *ctx, const struct smb_filename *in);

/* A directory handle: the directory opened through the connection's chain. */
struct smb_Dir;

/*
 * Open smb_fname as a directory through the whole chain of conn, from its
 * top: openat relative to conn->cwd_fsp, then fdopendir. The handle is
 * owned by mem_ctx and closes the directory when released. NULL with errno
 * set on failure. mask and attr are handed to fdopendir.
 */
struct smb_Dir *OpenDir(MEM_CTX *mem_ctx, connection_struct *conn,
			const struct smb_filename *smb_fname, const char *mask,
			uint32_t attr);

/*
 * The next entry name, or NULL: at the end of the directory with errno 0,
 * or with errno set when reading the directory failed. *poffset counts
 * entries read. sbuf, when given, is zeroed (no status is read). When
 * talloced is given, the name returned is normally an allocation owned by
 * the directory handle placed in *talloced, which the caller releases; when
 * no memory is left for it, *talloced is NULL and the name stays valid
 * until the next read.
 */
const char *ReadDirName(struct smb_Dir *dir_hnd, long *poffset,
			struct stat *sbuf, char **talloced);

/* The directory's open file record. */
struct files_struct *dir_hnd_fetch_fsp(struct smb_Dir *dir_hnd);

/*
 * Whether the connection's user holds access_mask on smb_fname, judged from
 * its security descriptor as read through the chain with get_nt_acl_at on
 * dirfsp (the connection's current directory). use_privs is accepted for
 * interface compatibility and grants nothing.
 */
NTSTATUS pelkd_check_access_rights(connection_struct *conn,
				   struct files_struct *dirfsp,
				   const struct smb_filename *smb_fname,
				   bool use_privs, uint32_t access_mask);

/*
 * Whether requests on conn may take or remove snapshots: mkdir and rmdir of
 * an entry of a snapshot directory, which on CephFS (and the emulation) make
 * and delete a snapshot. Off unless the connection's front end turns it on:
 * a share's clients can neither remove a previous version nor fill the file
 * system with new ones; an administrator's snapshot commands can.
 */
bool smb_conn_snapshot_changes_allowed(const connection_struct *conn);

/* Number parsing flags. */
#define SMB_STR_STANDARD 0x00
/* The whole text must be one number: no sign, space or trailing text. */
#define SMB_STR_FULL_STR_CONV 0x02

/*
 * strtoull with an error report: *err is 0 or a positive errno (EINVAL for
 * text the flags refuse, ERANGE for overflow). endptr may be NULL.
 */
unsigned long long smb_strtoull(const char *nptr, char **endptr, int base,
				int *err, int flags);
unsigned long smb_strtoul(const char *nptr, char **endptr, int base, int *err,
			  int flags);

/* The last occurrence of c in s, or NULL. */
char *strrchr_m(const char *s, char c);

#ifdef __cplusplus
}
#endif

#endif
