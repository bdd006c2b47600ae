// NEGOTIATE: the dialect, the security mode, capabilities, and for 3.1.1
// the preauthentication hash, cipher and signing algorithm; the SMB1
// multi-protocol negotiate is answered by moving to SMB2.
#include <ctime>

#include <kolvar/debug.h>
#include <kolvar/nttime.h>

#include <smb/auth.hpp>
#include <smb/codec_header.hpp>
#include <smb/codec_negotiate.hpp>

#include "handlers.hpp"

namespace kolvard {
namespace {

namespace crypto = smb::crypto;

// Best first.
constexpr uint16_t kDialects[] = {smb::kDialect311, smb::kDialect302, smb::kDialect300,
				  smb::kDialect210, smb::kDialect202};
constexpr uint16_t kCipherPreference[] = {smb::kCipherAes128Gcm, smb::kCipherAes256Gcm,
					  smb::kCipherAes128Ccm, smb::kCipherAes256Ccm};
constexpr uint16_t kHashes[] = {smb::kHashSha512};
constexpr uint16_t kSigningPreference[] = {smb::kSignAesGmac, smb::kSignAesCmac, smb::kSignHmacSha256};

uint64_t now_nt()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return unix_timespec_to_nt_time(ts);
}

// The outer loop runs over our list, so our order decides and the client's does not: offered
// AES-128-CCM before AES-256-GCM, kCipherPreference still yields AES-256-GCM. Nothing in common,
// or an empty offer, gives nullopt.
template <size_t N>
std::optional<uint16_t> first_common(const uint16_t (&ours)[N], const std::vector<uint16_t> &theirs)
{
	for (uint16_t o : ours)
		for (uint16_t t : theirs)
			if (o == t)
				return o;
	return std::nullopt;
}

// Fills what both negotiate paths share. It copies c.server_security_mode, so the caller must set
// that first; the security buffer and any capabilities are the caller's to add.
smb::NegotiateResponse base_response(Client &c, uint16_t dialect)
{
	smb::NegotiateResponse r;
	r.security_mode = c.server_security_mode;
	r.dialect = dialect;
	r.server_guid = c.context().guid;
	// Dialect 2.0.2 has no large transfers, so it stays at 64 KiB whatever max_io says.
	r.max_transact = r.max_read = r.max_write = dialect == smb::kDialect202 ? 65536 : c.options().max_io;
	r.system_time = now_nt();
	return r;
}

} // namespace

std::optional<smb::Bytes> answer_smb1_negotiate(Client &c, smb::ByteView msg)
{
	auto names = smb::decode_smb1_negotiate(msg);
	uint16_t dialect = 0;
	// The wildcard wins wherever it stands in the list: it overwrites 2.002, while 2.002 is taken
	// only if nothing was found before it.
	for (const auto &n : names) {
		if (n == "SMB 2.???")
			dialect = smb::kDialectWildcard;
		else if (n == "SMB 2.002" && dialect == 0)
			dialect = smb::kDialect202;
	}
	if (dialect == 0) {
		DBG_NOTICE("refusing a client that speaks no SMB2 dialect\n");
		return std::nullopt;
	}
	c.server_security_mode = smb::kSigningEnabled | (c.options().signing_required ? smb::kSigningRequired : 0);
	auto token = smb::negotiate_token();
	smb::NegotiateResponse r = base_response(c, dialect);
	r.security_buffer = token;
	// 2.002 settles the dialect here, so a later NEGOTIATE would close the connection. After the
	// wildcard the connection stays unnegotiated, because the client must still send an SMB2
	// NEGOTIATE to pick the real dialect.
	if (dialect == smb::kDialect202) {
		c.negotiated = true;
		c.dialect = dialect;
		c.signing_alg = crypto::SigningAlg::hmac_sha256;
	}
	smb::Bytes out;
	smb::Writer w(out);
	smb::Header h;
	h.flags = smb::kFlagResponse;
	// This path returns a whole message, header included, and not a Reply. Without a credit the
	// client could not send its next request.
	h.credits = 1;
	smb::encode_header(w, h);
	w.bytes(smb::encode_negotiate(r));
	return out;
}

Reply handle_negotiate(Client &c, Request &r)
{
	if (c.negotiated)
		return Reply{.close_connection = true};
	auto req = smb::decode_negotiate(r.message);
	auto dialect = first_common(kDialects, req.dialects);
	if (!dialect)
		return status_reply(NT_STATUS_NOT_SUPPORTED);
	// A refused negotiate leaves the connection unnegotiated: nothing but
	// another NEGOTIATE is taken on it.
	if (*dialect == smb::kDialect311 && !first_common(kHashes, req.hash_algorithms))
		return status_reply(NT_STATUS_INVALID_PARAMETER);

	// State is stored only once no refusal can follow. The client's values are kept as sent
	// because validate_negotiate compares them with what the client later restates.
	c.negotiated = true;
	c.dialect = *dialect;
	c.client_security_mode = req.security_mode;
	c.client_capabilities = req.capabilities;
	c.client_guid = req.client_guid;
	c.client_dialects = req.dialects;
	c.server_security_mode = smb::kSigningEnabled | (c.options().signing_required ? smb::kSigningRequired : 0);
	c.signing_alg = crypto::default_signing(c.dialect);

	uint32_t caps = 0;
	if (c.dialect >= smb::kDialect210 && c.options().max_io > 65536)
		caps |= smb::kCapLargeMtu;
	if (c.dialect >= smb::kDialect300 && c.options().multi_channel)
		caps |= smb::kCapMultiChannel;
	// 3.0 and 3.0.2 have no cipher list to choose from: the capability bit alone agrees on
	// AES-128-CCM.
	if ((c.dialect == smb::kDialect300 || c.dialect == smb::kDialect302) &&
	    (req.capabilities & smb::kCapEncryption)) {
		caps |= smb::kCapEncryption;
		c.cipher = crypto::Cipher::aes128_ccm;
	}

	auto token = smb::negotiate_token();
	smb::NegotiateResponse resp = base_response(c, c.dialect);
	resp.security_buffer = token;
	if (c.dialect == smb::kDialect311) {
		std::array<uint8_t, 32> salt;
		crypto::random_bytes(salt);
		resp.preauth_salt = salt;
		// A client that offers ciphers gets an answer even when none is shared, namely 0; one that
		// offers none gets no cipher in the reply.
		if (!req.ciphers.empty()) {
			auto cipher = first_common(kCipherPreference, req.ciphers);
			resp.cipher = cipher.value_or(0);
			c.cipher = static_cast<crypto::Cipher>(cipher.value_or(0));
			// 3.1.1 agrees on a cipher by context alone; the capability bit is
			// set too because some clients (python3-impacket 0.10) derive their
			// cipher keys only when they see it.
			if (c.cipher != crypto::Cipher::none)
				caps |= smb::kCapEncryption;
		}
		// Without a signing context the dialect's default from above stands. With one but no
		// shared algorithm, AES-CMAC is the fallback.
		if (req.has_signing_context) {
			auto alg = first_common(kSigningPreference, req.signing_algorithms);
			resp.signing_algorithm = alg.value_or(smb::kSignAesCmac);
			c.signing_alg = static_cast<crypto::SigningAlg>(resp.signing_algorithm.value());
		}
		// The hash runs over the messages in the order they travel, so the request has to go in
		// before the reply does.
		crypto::preauth_update(c.preauth, r.message);
	}
	// Stored after the last change to caps: validate_negotiate reports this value, and it must
	// equal the one sent here.
	c.server_capabilities = caps;
	resp.capabilities = caps;
	DBG_NOTICE("dialect 0x%04x, cipher %u, signing %u\n", c.dialect, static_cast<unsigned>(c.cipher),
		   static_cast<unsigned>(c.signing_alg));
	Reply reply;
	reply.body = smb::encode_negotiate(resp);
	return reply;
}

} // namespace kolvard
