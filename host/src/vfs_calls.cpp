// Next-layer entry points. A call made on a handle goes to the first layer
// from that handle on whose member is set; when no layer below has it the
// call fails with ENOSYS and the operation's failure value.
#include <cerrno>

#include <kolvar/vfs.h>

#define VFS_OP(ret, name, fail, params, args)                          \
	ret smb_vfs_call_##name params                                  \
	{                                                               \
		for (; handle != nullptr; handle = handle->next) {      \
			if (handle->fns != nullptr &&                   \
			    handle->fns->name##_fn != nullptr)          \
				return handle->fns->name##_fn args;     \
		}                                                       \
		errno = ENOSYS;                                         \
		return fail;                                            \
	}
#define VFS_OP_CUSTOM(ret, name, params)
#include <kolvar/vfs_ops.def>
#undef VFS_OP
#undef VFS_OP_CUSTOM

// Disconnect has nothing to report: without a layer that has it, nothing happens.
void smb_vfs_call_disconnect(struct vfs_handle_struct *handle)
{
	for (; handle != nullptr; handle = handle->next) {
		if (handle->fns != nullptr && handle->fns->disconnect_fn != nullptr) {
			handle->fns->disconnect_fn(handle);
			return;
		}
	}
}

// The layer that answered the send completes the request.
ssize_t smb_vfs_call_getxattrat_recv(struct vfs_async_req *req,
				     struct vfs_aio_state *aio_state,
				     MEM_CTX *mem_ctx, uint8_t **xattr_value)
{
	if (req == nullptr || req->handle == nullptr || req->handle->fns == nullptr ||
	    req->handle->fns->getxattrat_recv_fn == nullptr) {
		if (aio_state != nullptr)
			aio_state->error = ENOSYS;
		errno = ENOSYS;
		return -1;
	}
	return req->handle->fns->getxattrat_recv_fn(req, aio_state, mem_ctx, xattr_value);
}

// A request, owned by mem_ctx, that reports the operation as not implemented.
struct vfs_async_req *vfs_not_implemented_getxattrat_send(
	struct vfs_handle_struct *handle, MEM_CTX *mem_ctx,
	struct files_struct *dir_fsp, const struct smb_filename *smb_fname,
	const char *xattr_name, size_t alloc_hint)
{
	auto *req = static_cast<vfs_async_req *>(memctx_zalloc(mem_ctx, sizeof(vfs_async_req)));
	if (req == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	req->handle = handle;
	req->status = NT_STATUS_NOT_IMPLEMENTED;
	req->err = ENOSYS;
	req->result = -1;
	return req;
}

ssize_t vfs_not_implemented_getxattrat_recv(struct vfs_async_req *req,
					    struct vfs_aio_state *aio_state,
					    MEM_CTX *mem_ctx,
					    uint8_t **xattr_value)
{
	if (aio_state != nullptr)
		aio_state->error = ENOSYS;
	errno = ENOSYS;
	return -1;
}
