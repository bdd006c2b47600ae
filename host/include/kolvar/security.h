/*
 * Access masks and a small security descriptor: an owner, a group and a
 * list of access entries for the owner, the group, everyone and, where the
 * file carries a POSIX access ACL, named users and groups. Bottom layers
 * synthesise one from a file's owner, group and mode, and its ACL.
 */
#ifndef KOLVAR_SECURITY_H
#define KOLVAR_SECURITY_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "memctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NT access rights. */
#define FILE_READ_DATA        0x00000001
#define FILE_LIST_DIRECTORY   0x00000001
#define FILE_WRITE_DATA       0x00000002
#define FILE_ADD_FILE         0x00000002
#define FILE_APPEND_DATA      0x00000004
#define FILE_ADD_SUBDIRECTORY 0x00000004
#define FILE_READ_EA          0x00000008
#define FILE_WRITE_EA         0x00000010
#define FILE_EXECUTE          0x00000020
#define FILE_TRAVERSE         0x00000020
#define FILE_DELETE_CHILD     0x00000040
#define FILE_READ_ATTRIBUTES  0x00000080
#define FILE_WRITE_ATTRIBUTES 0x00000100
#define SEC_STD_DELETE        0x00010000
#define SEC_STD_READ_CONTROL  0x00020000
#define SEC_STD_WRITE_DAC     0x00040000
#define SEC_STD_WRITE_OWNER   0x00080000
#define SEC_STD_SYNCHRONIZE   0x00100000

/* Which parts of a descriptor a query asks for. */
#define SECINFO_OWNER 0x00000001
#define SECINFO_GROUP 0x00000002
#define SECINFO_DACL  0x00000004

enum security_trustee {
	SEC_TRUSTEE_OWNER,
	SEC_TRUSTEE_GROUP,      /* the owning group */
	SEC_TRUSTEE_EVERYONE,
	SEC_TRUSTEE_USER,       /* a named user: id is the uid */
	SEC_TRUSTEE_NAMED_GROUP /* a named group: id is the gid */
};

struct security_ace {
	enum security_trustee trustee;
	uint32_t access_mask; /* rights granted (an ACL's mask already applied) */
	uint32_t id;          /* the uid or gid of a named entry, else 0 */
};

struct security_descriptor {
	uid_t owner_uid;
	gid_t group_gid;
	uint32_t num_aces;
	struct security_ace *aces; /* owned by the descriptor */
};

/* Who a connection acts as. */
struct security_unix_token {
	uid_t uid;
	gid_t gid;
	uint32_t ngroups;
	gid_t *groups;
};

/* The NT rights that the rwx bits of one class of a mode give. */
uint32_t unix_perms_to_access_mask(mode_t rwx_bits, bool is_directory, bool is_owner);

/* A descriptor owned by mem_ctx from a file's owner, group and mode, or NULL. */
struct security_descriptor *make_sd_from_stat(MEM_CTX *mem_ctx, const struct stat *st);

/*
 * A descriptor owned by mem_ctx from a file's status and its POSIX access
 * ACL as the kernel stores it in "system.posix_acl_access" (a little-endian
 * version 2 header, then tag, permission and id per entry); the mask entry
 * is applied to named users and to every group entry. NULL with errno
 * EINVAL for a malformed ACL, ENOMEM without memory.
 */
struct security_descriptor *make_sd_from_posix_acl(MEM_CTX *mem_ctx, const struct stat *st,
						   const void *acl, size_t acl_len);

/*
 * Whether token holds every right of access_mask under sd, as POSIX ACLs
 * are judged: the owner entry decides for the owner, else a named user's
 * entry for that user, else the group entries the token's groups match
 * (any one granting every right suffices; matching some but none granting
 * refuses), else the everyone entry. uid 0 holds every right.
 */
bool security_token_has_access(const struct security_unix_token *token,
			       const struct security_descriptor *sd,
			       uint32_t access_mask);

#ifdef __cplusplus
}
#endif

#endif
