// SESSION_SETUP, LOGOFF, TREE_CONNECT, TREE_DISCONNECT, ECHO, CANCEL and the
// error response: the requests that carry little more than a buffer.
#pragma once

#include <string>

#include "wire.hpp"

namespace smb {

constexpr uint16_t kSessionFlagGuest = 0x0001;
constexpr uint16_t kSessionFlagNull = 0x0002;
constexpr uint16_t kSessionFlagEncrypt = 0x0004;

constexpr uint8_t kSetupBinding = 0x01;

struct SessionSetupRequest {
	uint8_t flags = 0;
	uint8_t security_mode = 0;
	uint32_t capabilities = 0;
	uint64_t previous_session_id = 0;
	ByteView security_buffer; // points into the message
};
SessionSetupRequest decode_session_setup(ByteView message);
Bytes encode_session_setup(uint16_t session_flags, ByteView security_buffer);

// The 4-byte body (StructureSize 4, Reserved) of LOGOFF, TREE_DISCONNECT,
// ECHO and CANCEL requests and of their responses; a wrong size throws.
void decode_empty(ByteView message);
Bytes encode_empty();

constexpr uint8_t kShareTypeDisk = 0x01;
constexpr uint8_t kShareTypePipe = 0x02;
constexpr uint32_t kShareFlagEncryptData = 0x00008000;
constexpr uint32_t kShareFlagNoCaching = 0x00000030;

struct TreeConnectRequest {
	uint16_t flags = 0;
	std::string path; // \\server\share, UTF-8
};
TreeConnectRequest decode_tree_connect(ByteView message);

struct TreeConnectResponse {
	uint8_t share_type = kShareTypeDisk;
	uint32_t share_flags = 0;
	uint32_t capabilities = 0;
	uint32_t maximal_access = 0;
};
Bytes encode_tree_connect(const TreeConnectResponse &r);

// The error response body: StructureSize 9 and no error data.
Bytes encode_error();

} // namespace smb
