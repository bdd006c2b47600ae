/*
 * orvane: previous versions of files and directories from CephFS snapshots.
 *
 * Stacked above the layer that reaches CephFS, the module lists a
 * directory's snapshots as previous-version labels, redirects reads of a
 * previous version (a path record with a timewarp stamp) into the matching
 * snapshot, and refuses every change to one. It keeps no state between
 * calls; every function below works on its arguments alone.
 *
 * Internal routines return 0 or a negated errno value and never touch
 * errno; the functions of the operation table set errno and return their
 * operation's failure value.
 */
#ifndef ORVANE_PRIVATE_H
#define ORVANE_PRIVATE_H

#define DBGC_CLASS DBGC_VFS

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include <kolvar/debug.h>
#include <kolvar/memctx.h>
#include <kolvar/param.h>
#include <kolvar/services.h>
#include <kolvar/vfs.h>

#define ORVANE_MODULE_NAME "orvane"

/* A path buffer: 4096 characters and the terminator. */
#define ORVANE_PATH_BUF 4097

/* The snapshot birth-time attribute and the buffer that receives it. */
#define ORVANE_BTIME_XATTR "ceph.snap.btime"
#define ORVANE_BTIME_BUF 33

/* The option naming the snapshot directory, and its default. */
#define ORVANE_OPT_TYPE "ceph"
#define ORVANE_OPT_SNAPDIR "snapdir"
#define ORVANE_SNAPDIR_DEFAULT ".snap"

extern const struct vfs_fn_pointers orvane_fns;

/*
 * Whether a path record carries a timewarp stamp: the one test an
 * unstamped request costs before it is passed on.
 */
static inline bool orvane_stamped(const struct smb_filename *smb_fname)
{
	return __builtin_expect(smb_fname->twrp != 0, 0);
}

/*
 * The work of a stamped request, kept out of line so that the path buffers
 * it holds on its stack cost an unstamped request nothing.
 */
#define ORVANE_STAMPED_ONLY __attribute__((noinline))

/* orvane_module.c: registration, the option and the common prologue. */
const char *orvane_snapdir(const struct vfs_handle_struct *handle);
int orvane_gmt_strip_snapshot(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname,
			      time_t *_timestamp, char *_stripped_buf,
			      size_t buflen);
int orvane_snapdir_path(const char *dir, const char *snapdir, char *buf,
			size_t buflen);

/* orvane_btime.c: a snapshot entry's birth time in whole seconds. */
int orvane_get_btime(struct vfs_handle_struct *handle,
		     const struct smb_filename *smb_fname, time_t *_snap_secs);

/* orvane_parent_path.c: the directory whose snapshot directory covers a path. */
int orvane_get_parent_path(const char *connectpath, const char *path,
			   char *_parent_buf, size_t buflen,
			   const char **_trimmed);

/* orvane_enum.c: previous-version labels of an open file or directory. */
int orvane_fill_label(struct vfs_handle_struct *handle, MEM_CTX *tmp_ctx,
		      const char *parent_snapsdir, const char *subdir,
		      SHADOW_COPY_LABEL this_label);
int orvane_enum_snapdir(struct vfs_handle_struct *handle,
			struct smb_filename *snaps_dname, bool labels,
			struct shadow_copy_data *sc_data);
int orvane_get_shadow_copy_data(struct vfs_handle_struct *handle,
				struct files_struct *fsp,
				struct shadow_copy_data *sc_data, bool labels);

/* orvane_convert.c: a path and a snapshot time to the path inside that snapshot. */
int orvane_gmt_convert_dir(struct vfs_handle_struct *handle, const char *name,
			   time_t timestamp, char *_converted_buf,
			   size_t buflen);
int orvane_gmt_convert(struct vfs_handle_struct *handle, const char *name,
		       time_t timestamp, char *_converted_buf, size_t buflen);

/* orvane_guard.c: changes to a previous version are refused. */
int orvane_gmt_renameat(struct vfs_handle_struct *handle,
			struct files_struct *srcfsp,
			const struct smb_filename *smb_fname_src,
			struct files_struct *dstfsp,
			const struct smb_filename *smb_fname_dst);
int orvane_gmt_symlinkat(struct vfs_handle_struct *handle,
			 const struct smb_filename *link_contents,
			 struct files_struct *dirfsp,
			 const struct smb_filename *new_smb_fname);
int orvane_gmt_linkat(struct vfs_handle_struct *handle,
		      struct files_struct *srcfsp,
		      const struct smb_filename *old_smb_fname,
		      struct files_struct *dstfsp,
		      const struct smb_filename *new_smb_fname, int flags);
int orvane_gmt_unlinkat(struct vfs_handle_struct *handle,
			struct files_struct *dirfsp,
			const struct smb_filename *csmb_fname, int flags);
int orvane_gmt_chmod(struct vfs_handle_struct *handle,
		     const struct smb_filename *csmb_fname, mode_t mode);
int orvane_gmt_ntimes(struct vfs_handle_struct *handle,
		      const struct smb_filename *csmb_fname,
		      struct smb_file_time *ft);
int orvane_gmt_mknodat(struct vfs_handle_struct *handle,
		       struct files_struct *dirfsp,
		       const struct smb_filename *csmb_fname, mode_t mode,
		       dev_t dev);
int orvane_gmt_mkdirat(struct vfs_handle_struct *handle,
		       struct files_struct *dirfsp,
		       const struct smb_filename *csmb_fname, mode_t mode);
int orvane_gmt_chflags(struct vfs_handle_struct *handle,
		       const struct smb_filename *csmb_fname,
		       unsigned int flags);
int orvane_gmt_removexattr(struct vfs_handle_struct *handle,
			   const struct smb_filename *csmb_fname,
			   const char *aname);
int orvane_gmt_setxattr(struct vfs_handle_struct *handle,
			const struct smb_filename *csmb_fname,
			const char *aname, const void *value, size_t size,
			int flags);

/* orvane_redirect.c: reads of a previous version go into its snapshot. */
int orvane_gmt_stat(struct vfs_handle_struct *handle,
		    struct smb_filename *smb_fname);
int orvane_gmt_lstat(struct vfs_handle_struct *handle,
		     struct smb_filename *smb_fname);
int orvane_gmt_openat(struct vfs_handle_struct *handle,
		      const struct files_struct *dirfsp,
		      const struct smb_filename *smb_fname_in,
		      struct files_struct *fsp, int flags, mode_t mode);
int orvane_gmt_readlinkat(struct vfs_handle_struct *handle,
			  const struct files_struct *dirfsp,
			  const struct smb_filename *csmb_fname, char *buf,
			  size_t bufsiz);
struct smb_filename *orvane_gmt_realpath(struct vfs_handle_struct *handle,
					 MEM_CTX *ctx,
					 const struct smb_filename *csmb_fname);
NTSTATUS orvane_gmt_get_nt_acl_at(struct vfs_handle_struct *handle,
				  struct files_struct *dirfsp,
				  const struct smb_filename *csmb_fname,
				  uint32_t security_info, MEM_CTX *mem_ctx,
				  struct security_descriptor **ppdesc);
ssize_t orvane_gmt_getxattr(struct vfs_handle_struct *handle,
			    const struct smb_filename *csmb_fname,
			    const char *aname, void *value, size_t size);
ssize_t orvane_gmt_listxattr(struct vfs_handle_struct *handle,
			     const struct smb_filename *csmb_fname, char *list,
			     size_t size);
uint64_t orvane_gmt_disk_free(struct vfs_handle_struct *handle,
			      const struct smb_filename *csmb_fname,
			      uint64_t *bsize, uint64_t *dfree, uint64_t *dsize);
int orvane_gmt_get_quota(struct vfs_handle_struct *handle,
			 const struct smb_filename *csmb_fname,
			 SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *dq);
int orvane_gmt_chdir(struct vfs_handle_struct *handle,
		     const struct smb_filename *csmb_fname);
int orvane_gmt_get_real_filename(struct vfs_handle_struct *handle,
				 const struct smb_filename *path,
				 const char *name, MEM_CTX *mem_ctx,
				 char **found_name);

#endif
