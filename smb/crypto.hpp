// The SMB2/3 cryptography, all of it thin wrappers over OpenSSL 3 (EVP,
// EVP_MAC, EVP_KDF; MD4 and RC4 from its legacy provider): session key
// derivation, message signing, the encryption transform, the
// preauthentication hash, and the primitives NTLM authentication needs.
// Nothing here logs; a key never leaves the functions that take it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "wire.hpp"

// OpenSSL's context types, named here without its headers.
struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

namespace smb::crypto {

// OpenSSL refused an operation it should have done (a missing provider,
// out of memory). Never thrown for bad input: that is a false or nullopt.
class CryptoError : public std::runtime_error {
public:
	explicit CryptoError(const std::string &what) : std::runtime_error(what) {}
};

// Dialect revision numbers as NEGOTIATE carries them.
inline constexpr uint16_t dialect_202 = 0x0202;
inline constexpr uint16_t dialect_210 = 0x0210;
inline constexpr uint16_t dialect_300 = 0x0300;
inline constexpr uint16_t dialect_302 = 0x0302;
inline constexpr uint16_t dialect_311 = 0x0311;

// The signing algorithm ids of SMB2_SIGNING_CAPABILITIES.
enum class SigningAlg : uint16_t { hmac_sha256 = 0, aes_cmac = 1, aes_gmac = 2 };

// The cipher ids of SMB2_ENCRYPTION_CAPABILITIES; none = 0 for "no encryption".
enum class Cipher : uint16_t { none = 0, aes128_ccm = 1, aes128_gcm = 2, aes256_ccm = 3, aes256_gcm = 4 };

// Key length in bytes (16 or 32) and nonce length a cipher uses (11 CCM, 12 GCM).
size_t cipher_key_size(Cipher c);
size_t cipher_nonce_size(Cipher c);

// The signing algorithm a dialect uses when 3.1.1's capability did not choose
// one: HMAC-SHA256 for 2.x, AES-CMAC for 3.x.
SigningAlg default_signing(uint16_t dialect);

using Hash512 = std::array<uint8_t, 64>;

// The keys of one session. For 2.0.2/2.1 only `signing` is set (the session
// key itself); the others are empty.
struct SessionKeys {
	Bytes signing;      // 16 bytes
	Bytes decryption;   // client-to-server: what the server decrypts with
	Bytes encryption;   // server-to-client: what the server encrypts with
	Bytes application;  // 16 bytes
};

// Keys of a session as the dialect defines them: 3.0/3.0.2 with the fixed
// labels and contexts, 3.1.1 with the session's preauthentication hash as
// context. The cipher decides the length of the two cipher keys (32 bytes for
// AES-256). session_key is the key authentication produced.
SessionKeys derive_keys(uint16_t dialect, ByteView session_key, const Hash512 &preauth_hash,
			Cipher cipher);

// SP800-108 counter-mode KDF with HMAC-SHA256 (r = 32, L = 8 * out_len).
Bytes kdf_sp800_108(ByteView key, ByteView label, ByteView context, size_t out_len);

// SMB2 header fields signing reads and writes.
inline constexpr size_t header_size = 64;
inline constexpr size_t signature_offset = 48;
inline constexpr uint32_t flag_signed = 0x00000008;

// Sign one message (its SMB2 header at message[0]; for a compound member the
// member alone, padding included): sets SMB2_FLAGS_SIGNED, zeroes the
// signature field, computes and stores the 16-byte signature. For AES-GMAC the
// nonce is the message id with the header's direction bit and cancel bit.
// A message shorter than the header is refused with std::invalid_argument.
// tail: the rest of the message where it is kept apart (a READ reply's
// data), signed as if it followed message.
void sign(SigningAlg alg, ByteView key, std::span<uint8_t> message, ByteView tail = {});

// Whether message (followed by tail, as sign() takes it) carries the right
// signature. Changes nothing: the MAC reads sixteen zeros in place of the
// signature field.
bool verify(SigningAlg alg, ByteView key, ByteView message, ByteView tail = {});

// The SMB2 TRANSFORM_HEADER in front of an encrypted message.
inline constexpr size_t transform_header_size = 52;
inline constexpr uint32_t transform_protocol_id = 0x424d53fd; // 0xFD 'S' 'M' 'B'

// Whether buf starts with the transform header's protocol id.
bool is_transform(ByteView buf);

// The session id of a transform message, read before its key is looked up;
// nullopt when buf is shorter than the header or not a transform.
std::optional<uint64_t> transform_session_id(ByteView buf);

// Unique nonces for one key: a random prefix and a counter, so two messages
// never share a nonce. One per session and direction.
class NonceSequence {
public:
	NonceSequence();
	// The next nonce, 16 bytes with the cipher's nonce length used and the
	// rest zero. Throws CryptoError once the counter would wrap.
	std::array<uint8_t, 16> next(Cipher c);

private:
	std::array<uint8_t, 4> prefix_{};
	uint64_t counter_ = 0;
};

// The transform message for plaintext (one message or a whole compound),
// under key with nonce (from a NonceSequence): header, then ciphertext.
Bytes encrypt(Cipher c, ByteView key, uint64_t session_id, ByteView plaintext,
	      const std::array<uint8_t, 16> &nonce);

// The plaintext of a transform message, or nullopt when it is malformed,
// claims another size, names another algorithm or fails authentication.
std::optional<Bytes> decrypt(Cipher c, ByteView key, ByteView transform);

// The same into a buffer the caller keeps from message to message, so a
// stream of large messages allocates nothing once out has grown. out holds
// the result (decrypt_into: nothing when it returns false).
void encrypt_into(Cipher c, ByteView key, uint64_t session_id, ByteView plaintext,
		  const std::array<uint8_t, 16> &nonce, Bytes &out);
bool decrypt_into(Cipher c, ByteView key, ByteView transform, Bytes &out);

// The transform message of a plaintext given in parts (a reply's head and
// its payload), written to out, which holds exactly transform_header_size
// plus the parts' total: the parts are never joined in a copy (CCM, which
// takes its data in one piece, excepted).
void encrypt_parts(Cipher c, ByteView key, uint64_t session_id, std::initializer_list<ByteView> parts,
		   const std::array<uint8_t, 16> &nonce, std::span<uint8_t> out);

// Decrypt a transform message where it lies: on true its plaintext is
// transform.subspan(transform_header_size). On false the body is wiped
// (when authentication failed) or left alone (when malformed).
bool decrypt_in_place(Cipher c, ByteView key, std::span<uint8_t> transform);

// The same with the plaintext split: its first head bytes in place, the rest
// to rest (a READ reply's data, straight into the reader's buffer). False,
// and nothing written, when the sizes do not add up to the message's.
bool decrypt_split(Cipher c, ByteView key, std::span<uint8_t> transform, size_t head,
		   std::span<uint8_t> rest);

// Incremental SHA-512.
class Sha512 {
public:
	Sha512();
	~Sha512();
	Sha512(const Sha512 &other);
	Sha512 &operator=(const Sha512 &) = delete;
	void update(ByteView data);
	Hash512 final();

private:
	::evp_md_ctx_st *ctx_;
};

// 3.1.1's preauthentication integrity step: hash = SHA-512(hash || message).
void preauth_update(Hash512 &hash, ByteView message);

// Primitives for NTLM.
std::array<uint8_t, 16> md4(ByteView data);
std::array<uint8_t, 16> md5(ByteView data);
std::array<uint8_t, 16> hmac_md5(ByteView key, ByteView data);
std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
// RC4 over data with key, from a fresh key schedule.
Bytes rc4(ByteView key, ByteView data);

// A keystream that continues across calls, as NTLM's sealing handle does.
class Rc4Stream {
public:
	explicit Rc4Stream(ByteView key);
	~Rc4Stream();
	Rc4Stream(const Rc4Stream &) = delete;
	Rc4Stream &operator=(const Rc4Stream &) = delete;
	Bytes apply(ByteView data);

private:
	::evp_cipher_ctx_st *ctx_;
};

// Cryptographically random bytes.
void random_bytes(std::span<uint8_t> out);

// Give back what OpenSSL keeps for the calling thread (its random
// generators), before the thread reports itself finished: the process may
// exit at once, and OpenSSL's clean-up at exit then races the thread's own.
void thread_done();

// Compare without a timing leak.
bool equal_secret(ByteView a, ByteView b);

} // namespace smb::crypto
