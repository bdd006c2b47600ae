// SMB2/3 cryptography over OpenSSL 3. Each function fetches what it needs
// from the default library context; MD4 and RC4 live in the legacy
// provider, loaded once beside the default one.
#include "crypto.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace smb::crypto {
namespace {

[[noreturn]] void fail(const char *what)
{
	throw CryptoError(std::string("OpenSSL: ") + what);
}

// The providers stay loaded for the life of the process; the handles are
// kept so they stay reachable.
OSSL_PROVIDER *default_provider = nullptr;
OSSL_PROVIDER *legacy_provider = nullptr;

void load_providers()
{
	static std::once_flag once;
	std::call_once(once, [] {
		default_provider = OSSL_PROVIDER_load(nullptr, "default");
		legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
	});
	if (default_provider == nullptr || legacy_provider == nullptr)
		fail("cannot load the legacy provider (MD4, RC4)");
}

struct MdDeleter {
	void operator()(EVP_MD *p) const { EVP_MD_free(p); }
};
struct MdCtxDeleter {
	void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct CipherDeleter {
	void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxDeleter {
	void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacDeleter {
	void operator()(EVP_MAC *p) const { EVP_MAC_free(p); }
};
struct MacCtxDeleter {
	void operator()(EVP_MAC_CTX *p) const { EVP_MAC_CTX_free(p); }
};
struct KdfDeleter {
	void operator()(EVP_KDF *p) const { EVP_KDF_free(p); }
};
struct KdfCtxDeleter {
	void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OSSL_PARAM wants non-const pointers for values it only reads.
void *mut(const void *p)
{
	return const_cast<void *>(p);
}

template <size_t N>
std::array<uint8_t, N> digest(const char *name, ByteView data)
{
	load_providers();
	std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, name, nullptr));
	if (!md)
		fail(name);
	std::array<uint8_t, N> out{};
	unsigned int len = 0;
	if (EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1 || len != N)
		fail(name);
	return out;
}

// The MAC algorithm of that name, fetched once for the process: a fetch
// searches the providers' tables under a lock, which a signed stream of
// messages would otherwise pay for every message.
EVP_MAC *fetched_mac(const char *alg)
{
	load_providers();
	static const char *const names[] = {"HMAC", "CMAC", "GMAC"};
	static EVP_MAC *const macs[] = {EVP_MAC_fetch(nullptr, names[0], nullptr),
					EVP_MAC_fetch(nullptr, names[1], nullptr),
					EVP_MAC_fetch(nullptr, names[2], nullptr)};
	for (size_t i = 0; i < std::size(names); i++)
		if (std::strcmp(alg, names[i]) == 0 && macs[i] != nullptr)
			return macs[i];
	fail(alg);
}

// One MAC over the parts, in order; params choose the algorithm's
// digest or cipher and its IV.
Bytes mac(const char *alg, const OSSL_PARAM *params, ByteView key,
	  std::initializer_list<ByteView> parts)
{
	std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(fetched_mac(alg)));
	if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
		fail(alg);
	for (ByteView p : parts)
		if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
			fail(alg);
	Bytes out(EVP_MAC_CTX_get_mac_size(ctx.get()));
	size_t len = 0;
	if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
		fail(alg);
	out.resize(len);
	return out;
}

Bytes hmac(const char *md, ByteView key, std::initializer_list<ByteView> parts)
{
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md), 0),
		OSSL_PARAM_construct_end(),
	};
	return mac("HMAC", params, key, parts);
}

Bytes label(const char *text)
{
	// The labels and contexts include their terminating NUL.
	return Bytes(text, text + std::strlen(text) + 1);
}

bool is_gcm(Cipher c)
{
	return c == Cipher::aes128_gcm || c == Cipher::aes256_gcm;
}

const char *cipher_name(Cipher c)
{
	switch (c) {
	case Cipher::aes128_ccm: return "AES-128-CCM";
	case Cipher::aes128_gcm: return "AES-128-GCM";
	case Cipher::aes256_ccm: return "AES-256-CCM";
	case Cipher::aes256_gcm: return "AES-256-GCM";
	case Cipher::none: break;
	}
	throw std::invalid_argument("no cipher");
}

// Transform header layout.
constexpr size_t tf_signature = 4;
constexpr size_t tf_nonce = 20;
constexpr size_t tf_size = 36;
constexpr size_t tf_flags = 42;
constexpr size_t tf_session = 44;
constexpr uint16_t tf_encrypted = 0x0001;
constexpr size_t tag_size = 16;

// The cipher of that kind, fetched once for the process.
const EVP_CIPHER *fetched_cipher(Cipher c)
{
	load_providers();
	static EVP_CIPHER *const ciphers[] = {
		nullptr,
		EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr),
		EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
		EVP_CIPHER_fetch(nullptr, "AES-256-CCM", nullptr),
		EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
	};
	auto i = static_cast<size_t>(c);
	if (i == 0 || i >= std::size(ciphers) || ciphers[i] == nullptr)
		fail(cipher_name(c));
	return ciphers[i];
}

// One piece of a body: its input, and where its output goes.
struct Piece {
	ByteView in;
	uint8_t *out;
};

// One AEAD pass over a body given in pieces, with the transform header's
// last 32 bytes as additional data. Encrypting fills tag; decrypting checks
// it. False when authentication fails. A piece's input and output may be the
// same memory. CCM takes its data in one piece, so the pieces of a CCM body
// are joined first and the output scattered after.
bool aead(Cipher c, ByteView key, ByteView nonce, ByteView aad, std::span<const Piece> pieces,
	  uint8_t *tag, bool encrypting)
{
	if (key.size() != cipher_key_size(c))
		throw std::invalid_argument("cipher key of the wrong size");
	size_t total = 0, used = 0;
	for (const Piece &p : pieces) {
		total += p.in.size();
		used += p.in.empty() ? 0 : 1;
	}
	if (!is_gcm(c) && used > 1) {
		Bytes joined;
		joined.reserve(total);
		for (const Piece &p : pieces)
			joined.insert(joined.end(), p.in.begin(), p.in.end());
		const Piece one[] = {{joined, joined.data()}};
		if (!aead(c, key, nonce, aad, one, tag, encrypting))
			return false;
		size_t at = 0;
		for (const Piece &p : pieces) {
			std::memcpy(p.out, joined.data() + at, p.in.size());
			at += p.in.size();
		}
		OPENSSL_cleanse(joined.data(), joined.size());
		return true;
	}
	const EVP_CIPHER *cipher = fetched_cipher(c);
	// A context per message: a thread-local one would outlive a daemon's
	// detached connection thread at exit and be reported as a leak, and
	// making one costs a small allocation next to the cipher fetch, which
	// is kept.
	CipherCtxPtr owned(EVP_CIPHER_CTX_new());
	EVP_CIPHER_CTX *ctx = owned.get();
	if (ctx == nullptr)
		fail(cipher_name(c));
	const int enc = encrypting ? 1 : 0;
	int len = 0;
	if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) != 1 ||
	    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
				nullptr) != 1)
		fail(cipher_name(c));
	// CCM takes the expected tag before the key; GCM after the data.
	if (!is_gcm(c) && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size,
					      encrypting ? nullptr : tag) != 1)
		fail(cipher_name(c));
	if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), enc, nullptr) != 1)
		fail(cipher_name(c));
	if (!is_gcm(c) &&
	    EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(total)) != 1)
		fail(cipher_name(c));
	if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
		fail(cipher_name(c));
	int ok = 1;
	uint8_t none = 0;
	uint8_t *end = &none; // where the final step may write (GCM writes nothing)
	if (used == 0) {
		// An empty body still runs the update, which CCM needs to finish.
		ok = EVP_CipherUpdate(ctx, &none, &len, &none, 0);
	}
	for (const Piece &p : pieces) {
		if (p.in.empty())
			continue;
		ok = EVP_CipherUpdate(ctx, p.out, &len, p.in.data(), static_cast<int>(p.in.size()));
		if (ok != 1)
			break;
		end = p.out + len;
	}
	if (!encrypting && !is_gcm(c))
		return ok == 1; // CCM verifies in the update
	if (ok != 1)
		fail(cipher_name(c));
	if (!encrypting &&
	    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_size, tag) != 1)
		fail(cipher_name(c));
	int fin = 0;
	if (EVP_CipherFinal_ex(ctx, end, &fin) != 1) {
		if (encrypting)
			fail(cipher_name(c));
		return false;
	}
	if (encrypting &&
	    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_size, tag) != 1)
		fail(cipher_name(c));
	return true;
}

// The transform header for a message of size bytes; the nonce is in place.
void write_transform_header(Cipher c, uint64_t session_id, size_t size,
			    const std::array<uint8_t, 16> &nonce, uint8_t *h)
{
	if (size > UINT32_MAX)
		throw std::invalid_argument("message too large to encrypt");
	std::memset(h, 0, transform_header_size);
	store32(h, transform_protocol_id);
	std::memcpy(h + tf_nonce, nonce.data(), cipher_nonce_size(c));
	store32(h + tf_size, static_cast<uint32_t>(size));
	store16(h + tf_flags, tf_encrypted);
	store64(h + tf_session, session_id);
}

// Whether a transform message is well formed for this cipher and key.
bool transform_fits(Cipher c, ByteView key, ByteView transform)
{
	if (transform.size() < transform_header_size || !is_transform(transform))
		return false;
	const uint8_t *h = transform.data();
	return load32(h + tf_size) == transform.size() - transform_header_size &&
	       load16(h + tf_flags) == tf_encrypted && key.size() == cipher_key_size(c);
}

// The signature of message (followed by tail) as if its signature field
// were zero: the MAC runs over the bytes before the field, sixteen zeros
// and the rest, so a received message is verified without a copy.
Bytes signature_of(SigningAlg alg, ByteView key, ByteView message, ByteView tail)
{
	static constexpr uint8_t zeros[16] = {};
	const std::initializer_list<ByteView> parts = {message.first(signature_offset), ByteView(zeros),
						       message.subspan(signature_offset + 16), tail};
	switch (alg) {
	case SigningAlg::hmac_sha256:
		return hmac("SHA256", key, parts);
	case SigningAlg::aes_cmac: {
		OSSL_PARAM params[] = {
			OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
							 const_cast<char *>("AES-128-CBC"), 0),
			OSSL_PARAM_construct_end(),
		};
		return mac("CMAC", params, key, parts);
	}
	case SigningAlg::aes_gmac: {
		// Nonce: message id, then bit 0 for a reply (server to client)
		// and bit 1 for CANCEL, so a request and its reply, or a request
		// and its cancel, never share one.
		constexpr uint32_t flag_server_to_redir = 0x1;
		constexpr uint16_t command_cancel = 0x000C;
		uint8_t nonce[12];
		std::memcpy(nonce, message.data() + 24, 8);
		uint32_t bits = 0;
		if (load32(message.data() + 16) & flag_server_to_redir)
			bits |= 1;
		if (load16(message.data() + 12) == command_cancel)
			bits |= 2;
		store32(nonce + 8, bits);
		OSSL_PARAM params[] = {
			OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
							 const_cast<char *>("AES-128-GCM"), 0),
			OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, nonce, sizeof nonce),
			OSSL_PARAM_construct_end(),
		};
		return mac("GMAC", params, key, parts);
	}
	}
	throw std::invalid_argument("unknown signing algorithm");
}

} // namespace

size_t cipher_key_size(Cipher c)
{
	return c == Cipher::aes256_ccm || c == Cipher::aes256_gcm ? 32 : 16;
}

size_t cipher_nonce_size(Cipher c)
{
	return is_gcm(c) ? 12 : 11;
}

SigningAlg default_signing(uint16_t dialect)
{
	return dialect >= dialect_300 ? SigningAlg::aes_cmac : SigningAlg::hmac_sha256;
}

Bytes kdf_sp800_108(ByteView key, ByteView lbl, ByteView context, size_t out_len)
{
	load_providers();
	std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr));
	if (!kdf)
		fail("KBKDF");
	std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
	if (!ctx)
		fail("KBKDF");
	// Counter mode, HMAC-SHA256, 32-bit counter; the separator byte and the
	// 32-bit output length L are on by default.
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>("COUNTER"), 0),
		OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
		OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(key.data()), key.size()),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(lbl.data()), lbl.size()),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(context.data()), context.size()),
		OSSL_PARAM_construct_end(),
	};
	Bytes out(out_len);
	if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
		fail("KBKDF");
	return out;
}

SessionKeys derive_keys(uint16_t dialect, ByteView session_key, const Hash512 &preauth_hash,
			Cipher cipher)
{
	SessionKeys keys;
	if (session_key.empty())
		return keys;
	// Keys of 128 bits come from the first 16 bytes of the session key;
	// AES-256 keys from all of it.
	ByteView key16 = session_key.first(std::min<size_t>(16, session_key.size()));
	if (dialect < dialect_300) {
		keys.signing.assign(key16.begin(), key16.end());
		return keys;
	}
	const size_t cipher_len = cipher == Cipher::none ? 16 : cipher_key_size(cipher);
	ByteView cipher_ki = cipher_len == 32 ? session_key : key16;
	if (dialect < dialect_311) {
		keys.signing = kdf_sp800_108(key16, label("SMB2AESCMAC"), label("SmbSign"), 16);
		keys.application = kdf_sp800_108(key16, label("SMB2APP"), label("SmbRpc"), 16);
		keys.encryption = kdf_sp800_108(cipher_ki, label("SMB2AESCCM"), label("ServerOut"), cipher_len);
		keys.decryption = kdf_sp800_108(cipher_ki, label("SMB2AESCCM"), label("ServerIn "), cipher_len);
		return keys;
	}
	ByteView ctx(preauth_hash.data(), preauth_hash.size());
	keys.signing = kdf_sp800_108(key16, label("SMBSigningKey"), ctx, 16);
	keys.application = kdf_sp800_108(key16, label("SMBAppKey"), ctx, 16);
	keys.encryption = kdf_sp800_108(cipher_ki, label("SMBS2CCipherKey"), ctx, cipher_len);
	keys.decryption = kdf_sp800_108(cipher_ki, label("SMBC2SCipherKey"), ctx, cipher_len);
	return keys;
}

void sign(SigningAlg alg, ByteView key, std::span<uint8_t> message, ByteView tail)
{
	if (message.size() < header_size)
		throw std::invalid_argument("message shorter than the SMB2 header");
	store32(message.data() + 16, load32(message.data() + 16) | flag_signed);
	std::memset(message.data() + signature_offset, 0, 16);
	Bytes sig = signature_of(alg, key, message, tail);
	std::memcpy(message.data() + signature_offset, sig.data(), 16);
}

bool verify(SigningAlg alg, ByteView key, ByteView message, ByteView tail)
{
	if (message.size() < header_size || key.empty())
		return false;
	Bytes sig = signature_of(alg, key, message, tail);
	return equal_secret(ByteView(sig).first(16), message.subspan(signature_offset, 16));
}

bool is_transform(ByteView buf)
{
	return buf.size() >= 4 && load32(buf.data()) == transform_protocol_id;
}

std::optional<uint64_t> transform_session_id(ByteView buf)
{
	if (buf.size() < transform_header_size || !is_transform(buf))
		return std::nullopt;
	return load64(buf.data() + tf_session);
}

NonceSequence::NonceSequence()
{
	random_bytes(prefix_);
}

std::array<uint8_t, 16> NonceSequence::next(Cipher c)
{
	if (counter_ == UINT64_MAX)
		throw CryptoError("nonces exhausted for this key");
	std::array<uint8_t, 16> nonce{};
	store64(nonce.data(), ++counter_);
	std::memcpy(nonce.data() + 8, prefix_.data(), cipher_nonce_size(c) - 8);
	return nonce;
}

void encrypt_parts(Cipher c, ByteView key, uint64_t session_id, std::initializer_list<ByteView> parts,
		   const std::array<uint8_t, 16> &nonce, std::span<uint8_t> out)
{
	size_t total = 0;
	for (ByteView p : parts)
		total += p.size();
	if (out.size() != transform_header_size + total)
		throw std::invalid_argument("transform buffer of the wrong size");
	uint8_t *h = out.data();
	write_transform_header(c, session_id, total, nonce, h);
	std::vector<Piece> pieces;
	pieces.reserve(parts.size());
	uint8_t *at = h + transform_header_size;
	for (ByteView p : parts) {
		pieces.push_back({p, at});
		at += p.size();
	}
	aead(c, key, ByteView(h + tf_nonce, cipher_nonce_size(c)),
	     ByteView(h + tf_nonce, transform_header_size - tf_nonce), pieces, h + tf_signature, true);
}

void encrypt_into(Cipher c, ByteView key, uint64_t session_id, ByteView plaintext,
		  const std::array<uint8_t, 16> &nonce, Bytes &out)
{
	if (plaintext.size() > UINT32_MAX)
		throw std::invalid_argument("message too large to encrypt");
	out.resize(transform_header_size + plaintext.size());
	encrypt_parts(c, key, session_id, {plaintext}, nonce, out);
}

Bytes encrypt(Cipher c, ByteView key, uint64_t session_id, ByteView plaintext,
	      const std::array<uint8_t, 16> &nonce)
{
	Bytes out;
	encrypt_into(c, key, session_id, plaintext, nonce, out);
	return out;
}

namespace {

// Decrypt the body of a checked transform message: its first `head` bytes
// to out, the rest to rest (either may be the body itself); on failure what
// was written is wiped.
bool open_body(Cipher c, ByteView key, ByteView transform, uint8_t *out, size_t head = SIZE_MAX,
	       uint8_t *rest = nullptr)
{
	const uint8_t *h = transform.data();
	uint8_t tag[tag_size];
	std::memcpy(tag, h + tf_signature, tag_size);
	ByteView body = transform.subspan(transform_header_size);
	head = std::min(head, body.size());
	const Piece pieces[] = {{body.first(head), out}, {body.subspan(head), rest}};
	if (!aead(c, key, ByteView(h + tf_nonce, cipher_nonce_size(c)),
		  ByteView(h + tf_nonce, transform_header_size - tf_nonce), pieces, tag, false)) {
		OPENSSL_cleanse(out, head);
		if (head < body.size())
			OPENSSL_cleanse(rest, body.size() - head);
		return false;
	}
	return true;
}

} // namespace

bool decrypt_into(Cipher c, ByteView key, ByteView transform, Bytes &out)
{
	out.clear();
	if (!transform_fits(c, key, transform))
		return false;
	out.resize(transform.size() - transform_header_size);
	if (!open_body(c, key, transform, out.data())) {
		out.clear();
		return false;
	}
	return true;
}

bool decrypt_in_place(Cipher c, ByteView key, std::span<uint8_t> transform)
{
	if (!transform_fits(c, key, transform))
		return false;
	return open_body(c, key, transform, transform.data() + transform_header_size);
}

bool decrypt_split(Cipher c, ByteView key, std::span<uint8_t> transform, size_t head,
		   std::span<uint8_t> rest)
{
	if (!transform_fits(c, key, transform) ||
	    transform.size() - transform_header_size != head + rest.size())
		return false;
	return open_body(c, key, transform, transform.data() + transform_header_size, head, rest.data());
}

std::optional<Bytes> decrypt(Cipher c, ByteView key, ByteView transform)
{
	Bytes out;
	if (!decrypt_into(c, key, transform, out))
		return std::nullopt;
	return out;
}

Sha512::Sha512() : ctx_(EVP_MD_CTX_new())
{
	load_providers();
	if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, EVP_sha512(), nullptr) != 1) {
		EVP_MD_CTX_free(ctx_);
		fail("SHA-512");
	}
}

Sha512::~Sha512()
{
	EVP_MD_CTX_free(ctx_);
}

Sha512::Sha512(const Sha512 &other) : ctx_(EVP_MD_CTX_new())
{
	if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
		EVP_MD_CTX_free(ctx_);
		fail("SHA-512");
	}
}

void Sha512::update(ByteView data)
{
	if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
		fail("SHA-512");
}

Hash512 Sha512::final()
{
	Hash512 out{};
	unsigned int len = 0;
	if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 ||
	    EVP_DigestInit_ex2(ctx_, EVP_sha512(), nullptr) != 1)
		fail("SHA-512");
	return out;
}

void preauth_update(Hash512 &hash, ByteView message)
{
	Sha512 h;
	h.update(hash);
	h.update(message);
	hash = h.final();
}

std::array<uint8_t, 16> md4(ByteView data)
{
	return digest<16>("MD4", data);
}

std::array<uint8_t, 16> md5(ByteView data)
{
	return digest<16>("MD5", data);
}

std::array<uint8_t, 16> hmac_md5(ByteView key, ByteView data)
{
	Bytes m = hmac("MD5", key, {data});
	std::array<uint8_t, 16> out{};
	std::memcpy(out.data(), m.data(), out.size());
	return out;
}

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data)
{
	Bytes m = hmac("SHA256", key, {data});
	std::array<uint8_t, 32> out{};
	std::memcpy(out.data(), m.data(), out.size());
	return out;
}

Bytes rc4(ByteView key, ByteView data)
{
	Rc4Stream s(key);
	return s.apply(data);
}

Rc4Stream::Rc4Stream(ByteView key) : ctx_(EVP_CIPHER_CTX_new())
{
	load_providers();
	CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
	unsigned int keylen = static_cast<unsigned int>(key.size());
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, &keylen),
		OSSL_PARAM_construct_end(),
	};
	// The key length is set before the key, as RC4 takes any length.
	if (ctx_ == nullptr || !cipher ||
	    EVP_EncryptInit_ex2(ctx_, cipher.get(), nullptr, nullptr, nullptr) != 1 ||
	    EVP_CIPHER_CTX_set_params(ctx_, params) != 1 ||
	    EVP_EncryptInit_ex2(ctx_, nullptr, key.data(), nullptr, nullptr) != 1) {
		EVP_CIPHER_CTX_free(ctx_);
		fail("RC4");
	}
}

Rc4Stream::~Rc4Stream()
{
	EVP_CIPHER_CTX_free(ctx_);
}

Bytes Rc4Stream::apply(ByteView data)
{
	Bytes out(data.size());
	int len = 0;
	if (!data.empty() &&
	    EVP_EncryptUpdate(ctx_, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
		fail("RC4");
	return out;
}

void random_bytes(std::span<uint8_t> out)
{
	if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
		fail("random bytes");
}

void thread_done()
{
	OPENSSL_thread_stop();
}

bool equal_secret(ByteView a, ByteView b)
{
	return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace smb::crypto
