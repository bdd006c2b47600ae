/*
 * The VFS chain: the records a layer sees, the table of operations a layer
 * fills, the entry points that pass a call on to the next layer, and
 * registration of a layer under its name.
 *
 * A connection's chain is a list of vfs_handle_struct, top first. A call
 * made on a handle goes to the first layer from that handle on whose member
 * is set, so a layer that leaves a member empty takes no part in that
 * operation. The last layer of a chain, and only it, is a bottom layer: one
 * that reaches a file system (smb_register_vfs_bottom).
 */
#ifndef KOLVAR_VFS_H
#define KOLVAR_VFS_H

#include <dirent.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "memctx.h"
#include "ntstatus.h"
#include "nttime.h"
#include "security.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version a layer must register with. */
#define SMB_VFS_INTERFACE_VERSION 44

struct vfs_handle_struct;
struct files_struct;
struct connection_struct;

/* smb_filename.flags */
#define SMB_FILENAME_POSIX_PATH 0x00000001

/* A path record. base_name is relative to the connection's current directory or absolute. */
struct smb_filename {
	char *base_name;
	char *stream_name;
	uint32_t flags;
	struct stat st;       /* filled by stat and lstat */
	NTTIME twrp;          /* timewarp stamp: 0 for the live object */
	struct files_struct *fsp;
};

struct share_params {
	int service; /* the share's service number for option look-ups */
};

typedef struct files_struct {
	struct connection_struct *conn;
	struct smb_filename *fsp_name; /* always present */
	struct {
		bool is_directory;
		bool can_read;
		bool can_write;
	} fsp_flags;
	int fd;                        /* the bottom layer's descriptor, -1 when closed */
} files_struct;

typedef struct connection_struct {
	struct share_params *params;         /* present whenever the record is */
	char *connectpath;                   /* the share's root path */
	struct files_struct *cwd_fsp;        /* the current directory */
	struct vfs_handle_struct *vfs_handles; /* top of the chain */
	struct security_unix_token *session_info; /* who the connection acts as */
	const char *service_name;            /* the share's name */
} connection_struct;

typedef struct vfs_handle_struct {
	struct vfs_handle_struct *next, *prev;
	const char *param;                   /* the module's name as the share lists it */
	struct connection_struct *conn;
	const struct vfs_fn_pointers *fns;
	void *data;                          /* the layer's per-connection state */
	void (*free_data)(void **data);      /* releases data at disconnect, if set */
} vfs_handle_struct;

typedef char SHADOW_COPY_LABEL[25];

struct shadow_copy_data {
	uint32_t num_volumes;
	SHADOW_COPY_LABEL *labels; /* owned by the record */
};

/* Times to set; a member whose tv_nsec is UTIME_OMIT is left as it is. */
struct smb_file_time {
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	struct timespec create_time;
};

enum SMB_QUOTA_TYPE {
	SMB_INVALID_QUOTA_TYPE = -1,
	SMB_USER_FS_QUOTA_TYPE = 1,
	SMB_USER_QUOTA_TYPE = 2,
	SMB_GROUP_FS_QUOTA_TYPE = 3,
	SMB_GROUP_QUOTA_TYPE = 4
};
typedef enum SMB_QUOTA_TYPE SMB_QUOTA_TYPE;

typedef union unid_t {
	uid_t uid;
	gid_t gid;
} unid_t;

typedef struct SMB_DISK_QUOTA {
	enum SMB_QUOTA_TYPE qtype;
	uint64_t bsize;
	uint64_t hardlimit;   /* in bsize units */
	uint64_t softlimit;
	uint64_t curblocks;
	uint64_t ihardlimit;  /* inodes */
	uint64_t isoftlimit;
	uint64_t curinodes;
	uint32_t qflags;
} SMB_DISK_QUOTA;

/*
 * An asynchronous request. The host runs requests to completion at once:
 * send does the work and records the outcome, recv hands it over.
 */
struct vfs_async_req {
	const struct vfs_handle_struct *handle; /* whose recv completes it */
	NTSTATUS status;
	int err;             /* errno of the operation, 0 on success */
	ssize_t result;
	uint8_t *value;      /* owned by the request */
};

struct vfs_aio_state {
	int error;           /* errno, 0 on success */
	uint64_t duration_ns;
};

struct vfs_fn_pointers {
#define VFS_OP(ret, name, fail, params, args) ret(*name##_fn) params;
#define VFS_OP_CUSTOM(ret, name, params) ret(*name##_fn) params;
#include "vfs_ops.def"
#undef VFS_OP
#undef VFS_OP_CUSTOM
};

/* Next-layer entry points: smb_vfs_call_NAME(handle, arguments...). */
#define VFS_OP(ret, name, fail, params, args) ret smb_vfs_call_##name params;
#define VFS_OP_CUSTOM(ret, name, params) ret smb_vfs_call_##name params;
#include "vfs_ops.def"
#undef VFS_OP
#undef VFS_OP_CUSTOM

/*
 * Register a layer's table under name. Refuses a version other than
 * SMB_VFS_INTERFACE_VERSION (NT_STATUS_REVISION_MISMATCH), an empty name or
 * table (NT_STATUS_INVALID_PARAMETER) and a name already registered
 * (NT_STATUS_OBJECT_NAME_COLLISION). The table must outlive the process's
 * use of it; the host keeps the pointer.
 */
NTSTATUS smb_register_vfs(int version, const char *name,
			  const struct vfs_fn_pointers *fns);

/*
 * The same for a bottom layer: one that reaches a file system itself and
 * passes no call on. The host lets a bottom layer stand only last in a
 * chain, and a chain needs exactly one.
 */
NTSTATUS smb_register_vfs_bottom(int version, const char *name,
				 const struct vfs_fn_pointers *fns);

/* The registered table of name, or NULL. */
const struct vfs_fn_pointers *smb_vfs_find_backend(const char *name);

/* Whether name is registered, as a bottom layer. */
bool smb_vfs_backend_is_bottom(const char *name);

/* The stock pair for an asynchronous attribute read that a layer stops. */
struct vfs_async_req *vfs_not_implemented_getxattrat_send(
	struct vfs_handle_struct *handle, MEM_CTX *mem_ctx,
	struct files_struct *dir_fsp, const struct smb_filename *smb_fname,
	const char *xattr_name, size_t alloc_hint);
ssize_t vfs_not_implemented_getxattrat_recv(struct vfs_async_req *req,
					    struct vfs_aio_state *aio_state,
					    MEM_CTX *mem_ctx,
					    uint8_t **xattr_value);

/* Every loadable layer exports this, and only this. */
__attribute__((visibility("default"))) NTSTATUS kolvar_init_module(MEM_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif
