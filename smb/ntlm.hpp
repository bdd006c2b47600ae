// NTLMSSP messages as the server sees them: NEGOTIATE and AUTHENTICATE
// decoded (every field's length and offset checked against the message),
// CHALLENGE encoded, and the NTLMv2 computations. The state machine that
// strings them together is in auth.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credentials.hpp"
#include "wire.hpp"

namespace smb::ntlm {

inline constexpr uint32_t negotiate_unicode = 0x00000001;
inline constexpr uint32_t negotiate_oem = 0x00000002;
inline constexpr uint32_t request_target = 0x00000004;
inline constexpr uint32_t negotiate_sign = 0x00000010;
inline constexpr uint32_t negotiate_seal = 0x00000020;
inline constexpr uint32_t negotiate_lm_key = 0x00000080;
inline constexpr uint32_t negotiate_ntlm = 0x00000200;
inline constexpr uint32_t negotiate_anonymous = 0x00000800;
inline constexpr uint32_t negotiate_always_sign = 0x00008000;
inline constexpr uint32_t target_type_server = 0x00020000;
inline constexpr uint32_t negotiate_extended_session_security = 0x00080000;
inline constexpr uint32_t negotiate_target_info = 0x00800000;
inline constexpr uint32_t negotiate_version = 0x02000000;
inline constexpr uint32_t negotiate_128 = 0x20000000;
inline constexpr uint32_t negotiate_key_exch = 0x40000000;
inline constexpr uint32_t negotiate_56 = 0x80000000;

inline constexpr uint32_t message_negotiate = 1;
inline constexpr uint32_t message_challenge = 2;
inline constexpr uint32_t message_authenticate = 3;

// AV pair ids of the target information.
inline constexpr uint16_t av_eol = 0;
inline constexpr uint16_t av_nb_computer = 1;
inline constexpr uint16_t av_nb_domain = 2;
inline constexpr uint16_t av_dns_computer = 3;
inline constexpr uint16_t av_dns_domain = 4;
inline constexpr uint16_t av_flags = 6;
inline constexpr uint16_t av_timestamp = 7;
inline constexpr uint32_t av_flag_mic_present = 0x00000002;

// Whether buf starts with "NTLMSSP\0".
bool is_ntlmssp(ByteView buf);
// The message type of an NTLMSSP message; DecodeError when too short.
uint32_t message_type(ByteView buf);

struct Negotiate {
	uint32_t flags = 0;
};
Negotiate decode_negotiate(ByteView msg);

struct TargetNames {
	std::string nb_computer, nb_domain, dns_computer, dns_domain;
};

// The AV pairs the server offers: names, the time (FILETIME), the end.
Bytes encode_target_info(const TargetNames &names, uint64_t filetime);

// The flags the server answers a NEGOTIATE with: what it always does
// (NTLM, extended session security, target info, version, 128-bit) and
// what the client asked for among signing, sealing, key exchange, 56-bit.
uint32_t challenge_flags(uint32_t client_flags);

Bytes encode_challenge(uint32_t flags, const std::array<uint8_t, 8> &server_challenge,
		       std::string_view target_name, ByteView target_info);

struct Authenticate {
	uint32_t flags = 0;
	ByteView lm_response;
	ByteView nt_response;
	std::string domain;
	std::string user;
	std::string workstation;
	ByteView encrypted_session_key;
	// Where the 16-byte MIC sits in the message, when the version field
	// and the MIC fit before the payload.
	std::optional<size_t> mic_offset;
};
// Views point into msg.
Authenticate decode_authenticate(ByteView msg);

// One AV pair's value from an AV pair list, or nullopt; DecodeError when the
// list runs past its buffer.
std::optional<ByteView> find_av(ByteView pairs, uint16_t id);

// The parts of an NTLMv2 response: NTProofStr and the client's blob.
struct V2Response {
	ByteView proof;  // 16 bytes
	ByteView blob;   // from the blob's version bytes to the end
	ByteView pairs;  // the AV pairs inside the blob
};
// nullopt when nt is not an NTLMv2 response (an NTLMv1 24-byte response,
// or too short to hold the blob's fixed part).
std::optional<V2Response> split_v2_response(ByteView nt);

// NTOWFv2: HMAC-MD5 keyed by the NT hash over UPPER(user) + domain in UTF-16LE.
std::array<uint8_t, 16> ntowf_v2(const NtHash &nt_hash, std::string_view user,
				 std::string_view domain);

// HMAC-MD5(response key, server challenge + blob).
std::array<uint8_t, 16> nt_proof(const std::array<uint8_t, 16> &response_key,
				 const std::array<uint8_t, 8> &server_challenge, ByteView blob);

// NTLMSSP message signing for the SPNEGO mechListMIC (extended session
// security): the 16-byte signature of message with sequence number seq.
struct SigningKeys {
	std::array<uint8_t, 16> sign_client, sign_server;
	Bytes seal_client, seal_server;
};
SigningKeys signing_keys(ByteView exported_session_key, uint32_t flags);
Bytes mac(ByteView sign_key, ByteView seal_key, bool key_exch, uint32_t seq, ByteView message);

} // namespace smb::ntlm
