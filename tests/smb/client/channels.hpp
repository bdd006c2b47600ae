// One transfer over several channels of a session at once: each channel on
// its own thread keeps up to depth requests in flight, taking the next
// piece of the file from a counter they share, so a faster channel takes
// more of them.
#pragma once

#include <span>

#include "smb_client.hpp"

namespace smbclient {

// Write (data, repeated) or read total bytes from offset 0 in pieces of
// data.size(); the bytes moved. A channel's failure is thrown once all
// have stopped.
uint64_t stream_channels(std::span<SmbClient *const> channels, const FileId &id, bool writing, uint64_t total,
			 std::span<const uint8_t> data, unsigned depth);

} // namespace smbclient
