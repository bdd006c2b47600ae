// The SMB2 packet header (64 bytes), the command codes, flags and the
// transform header's layout that every other codec file builds on.
#pragma once

#include <array>
#include <cstdint>

#include "wire.hpp"

namespace smb {

constexpr size_t kHeaderSize = 64;
constexpr uint32_t kProtocolSmb2 = 0x424D53FE; // "\xFESMB"
constexpr uint32_t kProtocolSmb1 = 0x424D53FF; // "\xFFSMB"
constexpr uint32_t kProtocolTransform = 0x424D53FD; // "\xFDSMB"

enum Command : uint16_t {
	kNegotiate = 0x00,
	kSessionSetup = 0x01,
	kLogoff = 0x02,
	kTreeConnect = 0x03,
	kTreeDisconnect = 0x04,
	kCreate = 0x05,
	kClose = 0x06,
	kFlush = 0x07,
	kRead = 0x08,
	kWrite = 0x09,
	kLock = 0x0A,
	kIoctl = 0x0B,
	kCancel = 0x0C,
	kEcho = 0x0D,
	kQueryDirectory = 0x0E,
	kChangeNotify = 0x0F,
	kQueryInfo = 0x10,
	kSetInfo = 0x11,
	kOplockBreak = 0x12,
	kCommandCount = 0x13,
};

// Header flags.
constexpr uint32_t kFlagResponse = 0x00000001;
constexpr uint32_t kFlagAsync = 0x00000002;
constexpr uint32_t kFlagRelated = 0x00000004;
constexpr uint32_t kFlagSigned = 0x00000008;

// Dialects.
constexpr uint16_t kDialect202 = 0x0202;
constexpr uint16_t kDialect210 = 0x0210;
constexpr uint16_t kDialect300 = 0x0300;
constexpr uint16_t kDialect302 = 0x0302;
constexpr uint16_t kDialect311 = 0x0311;
constexpr uint16_t kDialectWildcard = 0x02FF;

struct Header {
	uint16_t credit_charge = 0;
	uint32_t status = 0;         // the channel sequence in a request from 3.x clients
	uint16_t command = 0;
	uint16_t credits = 0;        // requested, or granted in a response
	uint32_t flags = 0;
	uint32_t next_command = 0;
	uint64_t message_id = 0;
	uint32_t process_id = 0;     // sync only
	uint32_t tree_id = 0;        // sync only
	uint64_t async_id = 0;       // async only
	uint64_t session_id = 0;
	std::array<uint8_t, 16> signature {};
};

// The header at the start of buf; throws DecodeError for a short buffer or
// a wrong protocol id or structure size.
Header decode_header(ByteView buf);
void encode_header(Writer &w, const Header &h);

// A reader of a request message's body, just past its StructureSize;
// throws DecodeError naming the command (what) when the size is not
// structure_size.
Reader request_body(ByteView message, uint16_t structure_size, const char *what);

// Offset of the signature within the header.
constexpr size_t kSignatureOffset = 48;

} // namespace smb
