// The access check: the object's security descriptor, read through the
// connection's chain, judged against the connection's user.
#include <kolvar/services.h>

// The read starts at the top handle, so the first layer that fills get_nt_acl_at answers it. A
// status other than NT_STATUS_OK goes back unchanged, not turned into a denial.
NTSTATUS pelkd_check_access_rights(connection_struct *conn,
				   struct files_struct *dirfsp,
				   const struct smb_filename *smb_fname,
				   bool use_privs, uint32_t access_mask)
{
	if (conn == nullptr || smb_fname == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (conn->session_info == nullptr)
		return NT_STATUS_ACCESS_DENIED;

	// Owns the descriptor, so the verdict must be reached before this frame is released.
	MEM_CTX *frame = memctx_stackframe();
	struct security_descriptor *sd = nullptr;
	NTSTATUS status = smb_vfs_call_get_nt_acl_at(conn->vfs_handles, dirfsp, smb_fname,
						     SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL,
						     frame, &sd);
	if (NT_STATUS_IS_OK(status))
		status = sd != nullptr && security_token_has_access(conn->session_info, sd,
								    access_mask)
				 ? NT_STATUS_OK
				 : NT_STATUS_ACCESS_DENIED;
	memctx_free(frame);
	return status;
}
