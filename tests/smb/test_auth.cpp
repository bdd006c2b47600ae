// NTLMSSP inside SPNEGO, server side: the NTLM document's worked example
// for the arithmetic, then whole exchanges against AuthServer from a small
// client written here (its own message layout, not the server's encoder),
// with right and wrong passwords, unknown users, guest and anonymous,
// NTLMv1, MIC, key exchange, mechListMIC and hostile tokens.
#include <gtest/gtest.h>

#include <cstring>

#include "hex.hpp"
#include "smb/auth.hpp"
#include "smb/crypto.hpp"
#include "smb/ntlm.hpp"
#include "smb/spnego.hpp"

namespace smb {
namespace {

using test::hex;
using test::unhex;

Bytes utf16(std::string_view s)
{
	return utf8_to_utf16(s);
}

// Joins the parts into a fresh vector, so a caller may pass the very variable it assigns to, as
// authenticate() does with msg. Temporaries in the list live until the full expression ends, long
// enough for the copy.
Bytes cat(std::initializer_list<ByteView> parts)
{
	Bytes out;
	for (ByteView p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

TEST(NtlmV2, WorkedExampleOfTheProtocolDocument)
{
	// User "User", domain "Domain", password "Password", server challenge
	// 0123456789abcdef, client challenge aa*8, time 0, AV pairs naming
	// Domain and Server; random session key 55*16.
	NtHash h = nt_hash_of_password("Password");
	auto key = ntlm::ntowf_v2(h, "User", "Domain");
	EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
	// The user name is upper-cased, the domain is not.
	EXPECT_EQ(ntlm::ntowf_v2(h, "user", "Domain"), key);
	EXPECT_NE(ntlm::ntowf_v2(h, "User", "DOMAIN"), key);

	// Each pair is a little-endian id, a little-endian length and the text: 02000c00 is id 2 with
	// 12 bytes, the six UTF-16 units of "Domain". Id 0 with length 0 ends the list.
	Bytes pairs = cat({unhex("02000c00"), utf16("Domain"), unhex("01000c00"), utf16("Server"),
			   unhex("00000000")});
	// Eight bytes of version and padding, time, client challenge, four zero bytes, the pairs at
	// offset 28, four more zero bytes. authenticate() builds the same layout.
	Bytes blob = cat({unhex("0101000000000000"), Bytes(8, 0), Bytes(8, 0xaa), Bytes(4, 0), pairs,
			  Bytes(4, 0)});
	std::array<uint8_t, 8> challenge{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	auto proof = ntlm::nt_proof(key, challenge, blob);
	EXPECT_EQ(hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
	auto base = crypto::hmac_md5(key, proof);
	EXPECT_EQ(hex(base), "8de40ccadbc14a82f15cb0ad0de95ca3");
	EXPECT_EQ(hex(crypto::rc4(base, Bytes(16, 0x55))), "c5dad2544fc9799094ce1ce90bc9d03e");

	Bytes nt = cat({proof, blob});
	auto v2 = ntlm::split_v2_response(nt);
	ASSERT_TRUE(v2.has_value());
	// The view runs to the end of the blob, so it also counts the four zero bytes after the list.
	EXPECT_EQ(v2->pairs.size(), pairs.size() + 4);
	auto server = ntlm::find_av(v2->pairs, ntlm::av_nb_computer);
	ASSERT_TRUE(server.has_value());
	EXPECT_EQ(utf16_to_utf8(*server), "Server");
	EXPECT_FALSE(ntlm::find_av(v2->pairs, ntlm::av_flags).has_value());
	// A 24-byte NTLMv1 response is not v2.
	EXPECT_FALSE(ntlm::split_v2_response(Bytes(24, 1)).has_value());
}

// The client side of an exchange, written from the message layout.
struct Client {
	std::string user = "alice";
	std::string domain = "WORKGROUP";
	std::string password = "secret one";
	bool spnego = true;
	bool key_exch = true;
	bool mic = true;
	bool mech_list_mic = true;
	bool ntlm_v1 = false;

	// Kept because the MIC covers all three messages and the mechListMIC keys come from exported:
	// negotiate() must run before authenticate(), and the two mechListMIC functions are meaningful
	// only after it.
	Bytes negotiate_msg, challenge_msg, exported;
	static constexpr uint32_t flags = 0xe2088297; // unicode, sign, seal, NTLM, ESS, version, 128, key exch, 56

	// negotiate() sends these bytes and both mechListMICs sign them, so they must stay the same in
	// every use.
	Bytes mech_types() const
	{
		// SEQUENCE { OID 1.3.6.1.4.1.311.2.2.10 }
		return unhex("300c060a2b06010401823702020a");
	}

	Bytes negotiate()
	{
		negotiate_msg = cat({Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0}, unhex("01000000"),
				     unhex("97820862"), Bytes(16, 0), unhex("0601b11d0000000f")});
		// Offset 12 follows the 8-byte signature and the 4-byte type. This overwrites the flags
		// written above, so key_exch decides whether that bit is offered.
		store32(negotiate_msg.data() + 12, key_exch ? flags : flags & ~ntlm::negotiate_key_exch);
		if (!spnego)
			return negotiate_msg;
		Bytes token = der(0x04, negotiate_msg);
		Bytes init = der(0x30, cat({der(0xa0, mech_types()), der(0xa2, token)}));
		return der(0x60, cat({unhex("06062b0601050502"), der(0xa0, init)}));
	}

	// Encodes one DER element. Lengths below 128 take one byte; longer ones take 0x82 and two
	// bytes, high byte first: 300 becomes 82 01 2c. v must therefore be shorter than 65536 bytes.
	static Bytes der(uint8_t tag, ByteView v)
	{
		Bytes out{tag};
		if (v.size() < 128)
			out.push_back(static_cast<uint8_t>(v.size()));
		else {
			out.push_back(0x82);
			out.push_back(static_cast<uint8_t>(v.size() >> 8));
			out.push_back(static_cast<uint8_t>(v.size()));
		}
		out.insert(out.end(), v.begin(), v.end());
		return out;
	}

	// The NTLMSSP message inside a server token: the octet string after
	// the responseToken tag, found by its signature.
	static Bytes unwrap(ByteView token)
	{
		static const uint8_t sig[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
		// Writing the bound as i + 8 keeps a token shorter than the signature from wrapping the
		// unsigned size. The result runs to the token's end, including whatever follows the
		// message; TamperedMessagesFail counts on that to find where the message starts.
		for (size_t i = 0; i + 8 <= token.size(); i++)
			if (std::memcmp(token.data() + i, sig, 8) == 0)
				return Bytes(token.begin() + i, token.end());
		return {};
	}

	Bytes authenticate(ByteView server_token)
	{
		challenge_msg = spnego ? unwrap(server_token) : Bytes(server_token.begin(), server_token.end());
		if (challenge_msg.size() < 56)
			throw std::runtime_error("no CHALLENGE");
		std::array<uint8_t, 8> challenge;
		std::memcpy(challenge.data(), challenge_msg.data() + 24, 8);
		uint16_t info_len = load16(challenge_msg.data() + 40);
		uint32_t info_off = load32(challenge_msg.data() + 44);
		Bytes info(challenge_msg.begin() + info_off, challenge_msg.begin() + info_off + info_len);
		// The client adds MsvAvFlags (MIC present) before the end of the list.
		Bytes pairs(info.begin(), info.end() - 4);
		// Id 6, length 4, value 2. The four-byte terminator was cut off above and goes back on
		// afterwards, since a pair placed behind it would not be part of the list.
		if (mic)
			pairs = cat({pairs, unhex("0600040002000000")});
		pairs = cat({pairs, unhex("00000000")});

		NtHash h = nt_hash_of_password(password);
		auto key = ntlm::ntowf_v2(h, user, domain);
		Bytes blob = cat({unhex("0101000000000000"), Bytes(8, 0x11), Bytes(8, 0xcc), Bytes(4, 0),
				  pairs, Bytes(4, 0)});
		// The proof covers the server challenge and then the blob, so it fits this exchange only.
		// With ntlm_v1 it still feeds the key derivation, but the message carries 24 filler bytes
		// instead.
		auto proof = crypto::hmac_md5(key, cat({challenge, blob}));
		Bytes nt = ntlm_v1 ? Bytes(24, 0x42) : cat({proof, blob});
		auto base = crypto::hmac_md5(key, proof);
		Bytes random_key(16, 0x5c);
		Bytes enc_key = key_exch ? crypto::rc4(base, random_key) : Bytes{};
		// With key exchange the session key is the client's own random key, sent RC4-encrypted
		// under base; without it, base itself serves and the encrypted field stays empty.
		exported = key_exch ? random_key : Bytes(base.begin(), base.end());

		Bytes dom = utf16(domain), usr = utf16(user), ws = utf16("CLIENT");
		Bytes lm(24, 0);
		// Signature and type, six 8-byte fields, flags, version and MIC come first: 12 + 48 + 4 +
		// 8 + 16 = 88.
		const uint32_t payload = 88;
		Bytes msg = cat({Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0}, unhex("03000000")});
		uint32_t off = payload;
		// The field order must match the order of the data appended below, as each offset is the
		// sum of the lengths before it: the LM data sits at 88, the NT response at 88 + 24 = 112.
		for (ByteView f : {ByteView(lm), ByteView(nt), ByteView(dom), ByteView(usr), ByteView(ws),
				   ByteView(enc_key)}) {
			uint8_t fld[8];
			store16(fld, static_cast<uint16_t>(f.size()));
			store16(fld + 2, static_cast<uint16_t>(f.size()));
			store32(fld + 4, off);
			msg = cat({msg, ByteView(fld, 8)});
			off += static_cast<uint32_t>(f.size());
		}
		uint8_t fl[4];
		store32(fl, key_exch ? flags : flags & ~ntlm::negotiate_key_exch);
		msg = cat({msg, ByteView(fl, 4), unhex("0601b11d0000000f"), Bytes(16, 0), lm, nt, dom, usr,
			   ws, enc_key});
		if (mic) {
			// The MIC is computed while its own field, at offset 72, is still zero, and written
			// afterwards. Nothing in msg may change after this point.
			auto m = crypto::hmac_md5(exported, cat({negotiate_msg, challenge_msg, msg}));
			std::memcpy(msg.data() + 72, m.data(), 16);
		}
		if (!spnego)
			return msg;
		Bytes fields = der(0xa2, der(0x04, msg));
		// The mechListMIC goes last in the sequence, which makes the token's final byte part of
		// it; TamperedMessagesFail relies on that.
		if (mech_list_mic)
			fields = cat({fields, der(0xa3, der(0x04, client_mech_list_mic()))});
		return der(0xa1, der(0x30, fields));
	}

	Bytes client_mech_list_mic() const
	{
		auto keys = ntlm::signing_keys(exported, flags);
		return ntlm::mac(keys.sign_client, keys.seal_client, key_exch, 0, mech_types());
	}
	Bytes server_mech_list_mic() const
	{
		auto keys = ntlm::signing_keys(exported, flags);
		return ntlm::mac(keys.sign_server, keys.seal_server, key_exch, 0, mech_types());
	}
};

CredentialStore store_with_alice()
{
	CredentialStore s;
	// Uid and gid differ so that swapping them shows up, and the capital in "Alice" tells the
	// stored spelling from the name a client sends.
	s.put({"Alice", 1001, 1002, nt_hash_of_password("secret one")});
	s.put({"bob", 1003, 1003, nt_hash_of_password("other")});
	return s;
}

// Runs both steps on a fresh server. c is taken by reference because callers afterwards compare
// its exported key and MIC with the result.
AuthResult exchange(Client &c, const CredentialStore &store, AuthConfig cfg = {})
{
	AuthServer server(store, cfg);
	AuthResult first = server.step(c.negotiate());
	EXPECT_EQ(first.kind, AuthKind::more_processing) << first.reason;
	// EXPECT_EQ does not stop the function, and authenticate() would throw on a reply with no
	// CHALLENGE in it.
	if (first.kind != AuthKind::more_processing)
		return first;
	return server.step(c.authenticate(first.out_token));
}

TEST(AuthServer, RightPasswordLogsOnWithTheSessionKey)
{
	CredentialStore store = store_with_alice();
	struct Case {
		const char *what;
		bool spnego, key_exch, mic, mech_list_mic;
	} cases[] = {
		{"spnego, key exchange, MIC, mechListMIC", true, true, true, true},
		{"spnego without mechListMIC", true, true, true, false},
		{"spnego, no key exchange", true, false, true, true},
		{"spnego, no MIC", true, true, false, false},
		{"raw NTLMSSP", false, true, true, false},
		{"raw NTLMSSP, nothing optional", false, false, false, false},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Client c;
		c.spnego = k.spnego;
		c.key_exch = k.key_exch;
		c.mic = k.mic;
		c.mech_list_mic = k.mech_list_mic;
		c.user = "ALICE"; // names compare without case
		AuthResult r = exchange(c, store);
		ASSERT_EQ(r.kind, AuthKind::success) << r.reason;
		EXPECT_EQ(r.user, "Alice");
		EXPECT_EQ(r.domain, "WORKGROUP");
		EXPECT_EQ(r.uid, 1001u);
		EXPECT_EQ(r.gid, 1002u);
		EXPECT_FALSE(r.is_guest);
		// c.exported is the random key or the base key depending on key_exch, so the rows compare
		// both derivations.
		EXPECT_EQ(r.session_key, c.exported);
		if (!k.spnego) {
			EXPECT_TRUE(r.out_token.empty());
			continue;
		}
		// accept-completed, and our mechListMIC when the client sent one.
		auto resp = spnego::decode_resp(r.out_token);
		EXPECT_EQ(resp.neg_state, spnego::NegState::accept_completed);
		if (k.mech_list_mic)
			EXPECT_EQ(hex(resp.mech_list_mic), hex(c.server_mech_list_mic()));
		else
			EXPECT_TRUE(resp.mech_list_mic.empty());
	}
}

TEST(AuthServer, FirstReplyIsAChallengeWithTargetInfo)
{
	CredentialStore store = store_with_alice();
	AuthConfig cfg;
	cfg.netbios_name = "FILER";
	cfg.dns_name = "filer.example";
	AuthServer server(store, cfg);
	Client c;
	AuthResult r = server.step(c.negotiate());
	ASSERT_EQ(r.kind, AuthKind::more_processing);
	auto resp = spnego::decode_resp(r.out_token);
	EXPECT_EQ(resp.neg_state, spnego::NegState::accept_incomplete);
	ASSERT_TRUE(resp.supported_mech.has_value());
	EXPECT_TRUE(std::ranges::equal(*resp.supported_mech, spnego::ntlmssp_oid));
	ByteView msg = resp.response_token;
	ASSERT_EQ(ntlm::message_type(msg), ntlm::message_challenge);
	// In a CHALLENGE the flags are at offset 20, the target info length at 40 and its offset,
	// counted from the message start, at 44.
	uint32_t flags = load32(msg.data() + 20);
	EXPECT_TRUE(flags & ntlm::negotiate_extended_session_security);
	EXPECT_TRUE(flags & ntlm::negotiate_key_exch); // the client asked for it
	Reader rd(msg);
	ByteView info = rd.at(load32(msg.data() + 44), load16(msg.data() + 40));
	EXPECT_EQ(utf16_to_utf8(*ntlm::find_av(info, ntlm::av_nb_computer)), "FILER");
	EXPECT_EQ(utf16_to_utf8(*ntlm::find_av(info, ntlm::av_dns_computer)), "filer.example");
	auto ts = ntlm::find_av(info, ntlm::av_timestamp);
	ASSERT_TRUE(ts.has_value());
	// A timestamp after 2020 (in 100 ns since 1601).
	EXPECT_GT(load64(ts->data()), 132223104000000000ULL);
}

TEST(AuthServer, RefusesWhatItMust)
{
	CredentialStore store = store_with_alice();
	struct Case {
		const char *what;
		const char *user;
		const char *password;
		bool ntlm_v1;
		bool allow_guest;
		const char *reason;
	} cases[] = {
		{"wrong password", "alice", "secret two", false, false, "wrong password"},
		{"wrong password, guest allowed", "alice", "secret two", false, true, "wrong password"},
		{"another user's password", "bob", "secret one", false, false, "wrong password"},
		{"unknown user", "carol", "secret one", false, false, "unknown user"},
		{"NTLMv1 response", "alice", "secret one", true, false, "LM or NTLMv1 response refused"},
	};
	// The exact reason is compared so that a row can't pass by failing for another cause. The
	// guest row shows that a known user with a wrong password is not turned into a guest; the
	// NTLMv1 row has the right password, so only the form of the response is refused.
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Client c;
		c.user = k.user;
		c.password = k.password;
		c.ntlm_v1 = k.ntlm_v1;
		AuthConfig cfg;
		cfg.allow_guest = k.allow_guest;
		AuthResult r = exchange(c, store, cfg);
		EXPECT_EQ(r.kind, AuthKind::failure);
		EXPECT_EQ(r.reason, k.reason);
		EXPECT_TRUE(r.session_key.empty());
		EXPECT_TRUE(r.out_token.empty());
	}
}

TEST(AuthServer, GuestOnlyWhereAllowed)
{
	CredentialStore store = store_with_alice();
	AuthConfig cfg;
	cfg.allow_guest = true;
	cfg.guest_uid = 5000;
	cfg.guest_gid = 5001;
	Client c;
	c.user = "nobody-here";
	AuthResult r = exchange(c, store, cfg);
	ASSERT_EQ(r.kind, AuthKind::success);
	EXPECT_TRUE(r.is_guest);
	EXPECT_EQ(r.uid, 5000u);
	EXPECT_EQ(r.gid, 5001u);
	// No key, although the client derived one: the store holds no password hash for this name from
	// which the server could derive the same.
	EXPECT_TRUE(r.session_key.empty());
}

TEST(AuthServer, AnonymousOnlyWhereAllowed)
{
	CredentialStore store = store_with_alice();
	for (bool allowed : {false, true}) {
		SCOPED_TRACE(allowed ? "allowed" : "refused");
		AuthConfig cfg;
		cfg.allow_anonymous = allowed;
		AuthServer server(store, cfg);
		Client c;
		c.spnego = false;
		AuthResult first = server.step(c.negotiate());
		ASSERT_EQ(first.kind, AuthKind::more_processing);
		// Empty user, domain, NT response; LM response one zero byte.
		Bytes msg = cat({Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0}, unhex("03000000"),
				 unhex("0100010048000000"), Bytes(40, 0), unhex("15820862"), Bytes(8, 0),
				 Bytes(1, 0)});
		// The message has no MIC field: six fields end at 60, flags at 64, version at 72 (0x48),
		// where the single LM byte lies. The loop gives the five empty fields, at 20 to 52, that
		// same offset, which is inside the message.
		for (size_t f = 20; f < 60; f += 8)
			store32(msg.data() + f + 4, 0x48);
		AuthResult r = server.step(msg);
		EXPECT_EQ(r.kind, allowed ? AuthKind::success : AuthKind::failure) << r.reason;
		EXPECT_EQ(r.is_anonymous, allowed);
		EXPECT_TRUE(r.session_key.empty());
	}
}

TEST(AuthServer, TamperedMessagesFail)
{
	CredentialStore store = store_with_alice();
	// Offsets from the start of the NTLMSSP message inside the token;
	// negative ones from the token's end.
	struct Case {
		const char *what;
		long where;
		const char *reason;
	} cases[] = {
		{"MIC", 72, "MIC mismatch"},
		{"flags the MIC covers", 61, "MIC mismatch"},
		{"mechListMIC", -1, "mechListMIC mismatch"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		AuthServer server(store, {});
		Client c;
		AuthResult first = server.step(c.negotiate());
		Bytes auth = c.authenticate(first.out_token);
		size_t ntlm_at = auth.size() - Client::unwrap(auth).size();
		// Byte 61 is the second of the flags at 60: 0x82 becomes 0x83. A negative where selects
		// the token's last byte, inside the mechListMIC and outside the NTLMSSP message, so the
		// MIC still matches and only the mechListMIC check can refuse.
		auth[k.where >= 0 ? ntlm_at + k.where : auth.size() - 1] ^= 0x01;
		AuthResult r = server.step(auth);
		EXPECT_EQ(r.kind, AuthKind::failure);
		EXPECT_EQ(r.reason, k.reason);
	}
}

TEST(AuthServer, OutOfOrderAndMalformedTokensFailCleanly)
{
	CredentialStore store = store_with_alice();
	Client c;
	Bytes neg = c.negotiate();
	{
		AuthServer server(store, {});
		ASSERT_EQ(server.step(neg).kind, AuthKind::more_processing);
		// A second NEGOTIATE where AUTHENTICATE belongs.
		EXPECT_EQ(server.step(neg).kind, AuthKind::failure);
		// Finished: any further step fails.
		EXPECT_EQ(server.step(neg).kind, AuthKind::failure);
	}
	// The first four break the DER framing: no bytes, a tag without a length, a length of
	// 0xffffffff with nothing behind it, and an element claiming three bytes where two follow.
	const Bytes hostile[] = {
		{},
		{0x60},
		{0x60, 0x84, 0xff, 0xff, 0xff, 0xff},
		{0xa1, 0x03, 0x30, 0x01},
		Bytes(neg.begin(), neg.end() - 1), // truncated DER
		unhex("4e544c4d53535000"),         // signature only
		unhex("4e544c4d5353500003000000"), // AUTHENTICATE first
		unhex("4e544c4d5353500001000000"), // NEGOTIATE without flags
	};
	for (const Bytes &b : hostile) {
		SCOPED_TRACE(hex(b));
		// A server that has failed refuses further steps, so each token needs its own.
		AuthServer server(store, {});
		AuthResult r = server.step(b);
		EXPECT_EQ(r.kind, AuthKind::failure);
	}
	// An AUTHENTICATE whose fields point outside the message.
	AuthServer server(store, {});
	Client raw;
	raw.spnego = false;
	AuthResult first = server.step(raw.negotiate());
	Bytes auth = raw.authenticate(first.out_token);
	// Adding a length of 16 or more to 0xfffffff0 wraps in 32 bits, so a plain sum would look in
	// range. The edit also breaks the MIC; the expected reason shows that the field bounds are
	// checked first.
	store32(auth.data() + 24, 0xfffffff0); // NT response offset
	AuthResult r = server.step(auth);
	EXPECT_EQ(r.kind, AuthKind::failure);
	EXPECT_EQ(r.reason, "malformed security token");
}

TEST(Spnego, ServerInitNamesNtlmssp)
{
	Bytes init = negotiate_token();
	spnego::InitToken t = spnego::decode_init(init);
	ASSERT_EQ(t.mech_types.size(), 1u);
	EXPECT_TRUE(std::ranges::equal(t.mech_types[0], spnego::ntlmssp_oid));
	EXPECT_TRUE(t.mech_token.empty());
}

TEST(Spnego, LongTokensUseLongLengths)
{
	// 70000 is 0x11170, which needs three length bytes, more than Client::der can write, so the
	// server's encoder builds the token.
	Bytes big(70000, 0x33);
	Bytes resp = spnego::encode_resp(spnego::NegState::accept_incomplete, true, big, {});
	auto t = spnego::decode_resp(resp);
	EXPECT_EQ(t.response_token.size(), big.size());
	EXPECT_EQ(t.neg_state, spnego::NegState::accept_incomplete);
	// A length beyond the token is refused, not read.
	resp.pop_back();
	EXPECT_THROW(spnego::decode_resp(resp), DecodeError);
}

} // namespace
} // namespace smb
