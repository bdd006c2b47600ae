// The file-system controls on an open that the daemon answers. This is
// where FSCTL_SRV_ENUMERATE_SNAPSHOTS (the previous-versions listing
// through the chain's get_shadow_copy_data) belongs.
#pragma once

#include <optional>

#include <smb/codec_query.hpp>

#include "client.hpp"

namespace kolvard {

// The reply to a control on open o (null when the id names none), or
// nothing for a control not answered here (STATUS_NOT_SUPPORTED).
std::optional<Reply> file_ioctl(Client &c, Request &r, Open *o, const smb::IoctlRequest &req);

} // namespace kolvard
