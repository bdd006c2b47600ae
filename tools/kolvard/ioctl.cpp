#include "ioctl.hpp"

#include <cerrno>
#include <cstring>

#include <kolvar/debug.h>

#include <smb/codec_snapshots.hpp>

#include "fsutil.hpp"
#include "handlers.hpp"

namespace kolvard {
namespace {

// The previous versions of the open, as the chain's get_shadow_copy_data
// lists them. A chain without them answers as a server without the feature.
Reply enumerate_snapshots(Request &r, Open *o, const smb::IoctlRequest &req)
{
	if (o == nullptr || o->fsp == nullptr)
		return status_reply(o == nullptr ? NT_STATUS_FILE_CLOSED : NT_STATUS_INVALID_DEVICE_REQUEST);
	if (req.max_output < smb::kSnapshotArrayMinOutput)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	MEM_CTX *frame = memctx_new(nullptr);
	auto *data = static_cast<shadow_copy_data *>(memctx_zalloc(frame, sizeof(shadow_copy_data)));
	if (data == nullptr) {
		memctx_free(frame);
		return status_reply(NT_STATUS_NO_MEMORY);
	}
	// Clients ask first with room for the counts alone: then the module's
	// count-only mode answers without reading a birth time per snapshot.
	const bool counts_only = smb::snapshot_counts_only(req.max_output);
	if (smb_vfs_call_get_shadow_copy_data(top(*r.tree), o->fsp, data, !counts_only) != 0) {
		int err = errno;
		memctx_free(frame);
		if (err == ENOSYS || err == ENOTSUP)
			return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
		return errno_reply(err);
	}
	if (counts_only) {
		Reply reply;
		reply.body = smb::encode_ioctl(req.ctl_code, req.id,
					       smb::encode_snapshot_counts(data->num_volumes, req.max_output));
		memctx_free(frame);
		return reply;
	}
	std::vector<std::string> tokens;
	for (uint32_t i = 0; data->labels != nullptr && i < data->num_volumes; i++)
		tokens.emplace_back(data->labels[i], strnlen(data->labels[i], sizeof(SHADOW_COPY_LABEL)));
	memctx_free(frame);
	smb::Bytes array;
	try {
		array = smb::encode_snapshot_array(std::move(tokens), req.max_output);
	} catch (const std::invalid_argument &e) {
		DBG_ERR("the chain gave a malformed previous-version label: %s\n", e.what());
		return status_reply(NT_STATUS_UNSUCCESSFUL);
	}
	Reply reply;
	reply.body = smb::encode_ioctl(req.ctl_code, req.id, array);
	return reply;
}

} // namespace

std::optional<Reply> file_ioctl(Client &, Request &r, Open *o, const smb::IoctlRequest &req)
{
	switch (req.ctl_code) {
	case smb::kFsctlSrvEnumerateSnapshots:
		return enumerate_snapshots(r, o, req);
	default:
		return std::nullopt;
	}
}

} // namespace kolvard
