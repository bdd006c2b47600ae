// NEGOTIATE: the client's dialects and 3.1.1 negotiate contexts, the
// server's answer, and the old multi-protocol negotiate clients open with.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "wire.hpp"

namespace smb {

// Negotiate context types.
constexpr uint16_t kCtxPreauthIntegrity = 0x0001;
constexpr uint16_t kCtxEncryption = 0x0002;
constexpr uint16_t kCtxSigning = 0x0008;

constexpr uint16_t kHashSha512 = 0x0001;

// Cipher ids as the encryption context names them.
constexpr uint16_t kCipherAes128Ccm = 0x0001;
constexpr uint16_t kCipherAes128Gcm = 0x0002;
constexpr uint16_t kCipherAes256Ccm = 0x0003;
constexpr uint16_t kCipherAes256Gcm = 0x0004;

// Signing algorithm ids as the signing context names them.
constexpr uint16_t kSignHmacSha256 = 0x0000;
constexpr uint16_t kSignAesCmac = 0x0001;
constexpr uint16_t kSignAesGmac = 0x0002;

// Security mode bits.
constexpr uint16_t kSigningEnabled = 0x0001;
constexpr uint16_t kSigningRequired = 0x0002;

// Global capabilities.
constexpr uint32_t kCapDfs = 0x00000001;
constexpr uint32_t kCapLeasing = 0x00000002;
constexpr uint32_t kCapLargeMtu = 0x00000004;
constexpr uint32_t kCapMultiChannel = 0x00000008;
constexpr uint32_t kCapPersistentHandles = 0x00000010;
constexpr uint32_t kCapDirectoryLeasing = 0x00000020;
constexpr uint32_t kCapEncryption = 0x00000040;

struct NegotiateRequest {
	std::vector<uint16_t> dialects;
	uint16_t security_mode = 0;
	uint32_t capabilities = 0;
	std::array<uint8_t, 16> client_guid {};
	// 3.1.1 contexts; empty when absent.
	std::vector<uint16_t> hash_algorithms;
	std::vector<uint16_t> ciphers;
	std::vector<uint16_t> signing_algorithms;
	bool has_signing_context = false;
};

// message: the whole SMB2 message, header included (offsets count from it).
NegotiateRequest decode_negotiate(ByteView message);

struct NegotiateResponse {
	uint16_t security_mode = 0;
	uint16_t dialect = 0;
	std::array<uint8_t, 16> server_guid {};
	uint32_t capabilities = 0;
	uint32_t max_transact = 0, max_read = 0, max_write = 0;
	uint64_t system_time = 0;
	ByteView security_buffer;
	// 3.1.1 only: the contexts to send back.
	std::optional<std::array<uint8_t, 32>> preauth_salt;
	std::optional<uint16_t> cipher;   // 0 means none of the client's
	std::optional<uint16_t> signing_algorithm;
};

// The response body (after the 64-byte header).
Bytes encode_negotiate(const NegotiateResponse &r);

// The dialect strings of an SMB1 negotiate request (the whole message,
// starting at the 0xFF 'SMB' header).
std::vector<std::string> decode_smb1_negotiate(ByteView message);

} // namespace smb
