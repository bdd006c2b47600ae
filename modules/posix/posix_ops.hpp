// The operations of the posix layer, by the file that defines them.
#pragma once

#include <kolvar/vfs.h>

namespace kolvar::posix {

// posix_conn_ops.cpp: connection, current directory, file-system figures.
int posix_connect(vfs_handle_struct *handle, const char *service, const char *user);
// The ConnState in handle->data owns its descriptors through UniqueFd, so destroying it closes
// them, cwd included; conn->cwd_fsp->fd carries that same number and is stale from then on.
void posix_disconnect(vfs_handle_struct *handle);
uint64_t posix_disk_free(vfs_handle_struct *handle, const smb_filename *smb_fname,
			 uint64_t *bsize, uint64_t *dfree, uint64_t *dsize);
int posix_get_quota(vfs_handle_struct *handle, const smb_filename *smb_fname,
		    SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *qt);
// A change of st.cwd must be followed by note_cwd. It drops last_dir, whose prefix may be relative
// to the old directory, and under emulation works out cwd_plain and cwd_root again; with a stale
// cwd_plain, split_by_text could take a relative path as live although its base lies inside a
// snapshot.
int posix_chdir(vfs_handle_struct *handle, const smb_filename *smb_fname);
smb_filename *posix_getwd(vfs_handle_struct *handle, MEM_CTX *ctx);
smb_filename *posix_realpath(vfs_handle_struct *handle, MEM_CTX *ctx,
			     const smb_filename *smb_fname);
int posix_get_real_filename(vfs_handle_struct *handle, const smb_filename *path,
			    const char *name, MEM_CTX *mem_ctx, char **found_name);

// posix_dir_ops.cpp: directory streams and names.
void *posix_fdopendir(vfs_handle_struct *handle, files_struct *fsp, const char *mask,
		      uint32_t attributes);
struct dirent *posix_readdir(vfs_handle_struct *handle, files_struct *dirfsp, void *dirp);
// snap_fds is keyed by descriptor number, so the entry of a closed stream's descriptor must go
// before the number is reused: if it was marked missing, resolve would rebase an unrelated
// directory's relative paths onto the old snapshot directory.
int posix_closedir(vfs_handle_struct *handle, void *dirp);
// With emulation, a snapshot directory called ".snap" and /share as current directory,
// "docs/.snap/monday" resolves to dir "/share/docs", name "monday" and entry true, the form
// take_snapshot serves. "docs/.snap/monday/x" leaves entry false, as two components follow
// ".snap".
int posix_mkdirat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode);
int posix_unlinkat(vfs_handle_struct *handle, files_struct *dirfsp,
		   const smb_filename *smb_fname, int flags);
// cwd_plain and live_fds are remembered, not worked out per call, so a rename that gave a
// directory the snapshot directory's name would leave them vouching for places that no longer
// count as live.
int posix_renameat(vfs_handle_struct *handle, files_struct *srcfsp,
		   const smb_filename *smb_fname_src, files_struct *dstfsp,
		   const smb_filename *smb_fname_dst);
int posix_symlinkat(vfs_handle_struct *handle, const smb_filename *link_contents,
		    files_struct *dirfsp, const smb_filename *new_smb_fname);
// readlinkat(2) adds no terminating NUL and cuts a long target silently, so a result equal to
// bufsiz may be incomplete; fd_path treats that case as ENAMETOOLONG.
int posix_readlinkat(vfs_handle_struct *handle, const files_struct *dirfsp,
		     const smb_filename *smb_fname, char *buf, size_t bufsiz);
int posix_linkat(vfs_handle_struct *handle, files_struct *srcfsp,
		 const smb_filename *old_smb_fname, files_struct *dstfsp,
		 const smb_filename *new_smb_fname, int flags);
int posix_mknodat(vfs_handle_struct *handle, files_struct *dirfsp,
		  const smb_filename *smb_fname, mode_t mode, dev_t dev);

// posix_file_ops.cpp: open files and per-path status and metadata.
int posix_openat(vfs_handle_struct *handle, const files_struct *dirfsp,
		 const smb_filename *smb_fname, files_struct *fsp, int flags, mode_t mode);
// A live_fds entry that outlived its descriptor would vouch for whatever directory got the number
// next, and split_by_text would then trust relative paths below it without the walk.
int posix_close(vfs_handle_struct *handle, files_struct *fsp);
ssize_t posix_pread(vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
		    off_t offset);
ssize_t posix_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data,
		     size_t n, off_t offset);
int posix_fsync(vfs_handle_struct *handle, files_struct *fsp);
int posix_stat(vfs_handle_struct *handle, smb_filename *smb_fname);
// For a snapshot directory not on disk the descriptor is its parent directory's, so the number's
// snap_fds entry is what tells the two apart.
int posix_fstat(vfs_handle_struct *handle, files_struct *fsp, struct stat *sbuf);
int posix_lstat(vfs_handle_struct *handle, smb_filename *smb_fname);
int posix_chmod(vfs_handle_struct *handle, const smb_filename *smb_fname, mode_t mode);
int posix_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode);
int posix_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid);
int posix_lchown(vfs_handle_struct *handle, const smb_filename *smb_fname, uid_t uid,
		 gid_t gid);
int posix_ntimes(vfs_handle_struct *handle, const smb_filename *smb_fname,
		 smb_file_time *ft);
int posix_fntimes(vfs_handle_struct *handle, files_struct *fsp, smb_file_time *ft);
int posix_ftruncate(vfs_handle_struct *handle, files_struct *fsp, off_t offset);
int posix_chflags(vfs_handle_struct *handle, const smb_filename *smb_fname,
		  unsigned int flags);

// posix_xattr_ops.cpp: extended attributes, ACLs and DOS attributes.
NTSTATUS posix_set_dos_attributes(vfs_handle_struct *handle, const smb_filename *smb_fname,
				  uint32_t dosmode);
NTSTATUS posix_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
			   uint32_t security_info, MEM_CTX *mem_ctx,
			   security_descriptor **ppdesc);
NTSTATUS posix_get_nt_acl_at(vfs_handle_struct *handle, files_struct *dirfsp,
			     const smb_filename *smb_fname, uint32_t security_info,
			     MEM_CTX *mem_ctx, security_descriptor **ppdesc);
int posix_sys_acl_delete_def_file(vfs_handle_struct *handle, const smb_filename *smb_fname);
// An ancestor's entry is read from the ancestor's copy: with ".snap" as snapshot directory,
// "/share/a/b/.snap/_monday_1234", where /share/a has inode 1234, gives path
// "/share/a/.snap/monday/b" but btime_src "/share/a/.snap/monday", as the birth time belongs to
// the whole snapshot.
ssize_t posix_getxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
		       const char *name, void *value, size_t size);
vfs_async_req *posix_getxattrat_send(vfs_handle_struct *handle, MEM_CTX *mem_ctx,
				     files_struct *dir_fsp, const smb_filename *smb_fname,
				     const char *xattr_name, size_t alloc_hint);
// No handle is passed here, so whatever this half needs from the connection has to travel in req.
ssize_t posix_getxattrat_recv(vfs_async_req *req, vfs_aio_state *aio_state,
			      MEM_CTX *mem_ctx, uint8_t **xattr_value);
// fd_info_of fills btime_src just for a direct entry of a snapshot directory; for a descriptor
// opened deeper it stays empty.
ssize_t posix_fgetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
			void *value, size_t size);
ssize_t posix_listxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
			char *list, size_t size);
ssize_t posix_flistxattr(vfs_handle_struct *handle, files_struct *fsp, char *list,
			 size_t size);
int posix_removexattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
		      const char *name);
int posix_fremovexattr(vfs_handle_struct *handle, files_struct *fsp, const char *name);
int posix_setxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
		   const char *name, const void *value, size_t size, int flags);
int posix_fsetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
		    const void *value, size_t size, int flags);

} // namespace kolvar::posix
