// A whole SMB2 message as it arrives (after the transport length): the
// compound chain split into its requests. The daemon uses split_compound;
// decode_packet also decodes each body by its command, for tests and the
// fuzz target.
#pragma once

#include <vector>

#include "codec_header.hpp"

namespace smb {

struct PacketPart {
	Header header;
	ByteView message; // this request: its header and body
};

// The requests of a compound message; throws DecodeError for a chain whose
// offsets are unaligned or leave the message.
std::vector<PacketPart> split_compound(ByteView message);

// split_compound, then every body decoded by its command (unknown commands
// are left alone). Throws DecodeError.
std::vector<PacketPart> decode_packet(ByteView message);

// Decode one request body by its command, discarding the record.
void decode_body(const PacketPart &part);

} // namespace smb
