// NTLMSSP decoding and encoding, and the NTLMv2 arithmetic.
#include "ntlm.hpp"

#include <cstring>

#include "crypto.hpp"

namespace smb::ntlm {
namespace {

// The terminating zero is part of the signature, so the message type that follows sits at offset
// 8.
constexpr uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t authenticate_fixed = 64;   // up to and with the flags
constexpr size_t authenticate_with_mic = 88; // version (8) and MIC (16) after them
constexpr size_t blob_fixed = 28;           // versions, reserved, time, challenge, reserved

// The protocol's version field: 6.1 build 7601, NTLM revision 15.
constexpr uint8_t version_field[8] = {6, 1, 0xb1, 0x1d, 0, 0, 0, 15};

// A payload field (length, maximum length, offset) of msg.
ByteView field(Reader &r)
{
	uint16_t len = r.u16();
	// The maximum length is read only to bring the reader to the offset; the length alone sizes
	// the payload.
	r.u16();
	uint32_t off = r.u32();
	return r.at(off, len);
}

std::string text(ByteView b, bool unicode)
{
	if (unicode)
		return utf16_to_utf8(b);
	// Without Unicode the bytes are taken over unchanged, with no code page conversion.
	return std::string(b.begin(), b.end());
}

// Appends one pair: id, length, value. The length has 16 bits, so a value must stay below 65536
// bytes.
void av(Writer &w, uint16_t id, ByteView value)
{
	w.u16(id);
	w.u16(static_cast<uint16_t>(value.size()));
	w.bytes(value);
}

} // namespace

bool is_ntlmssp(ByteView buf)
{
	return buf.size() >= sizeof signature && std::memcmp(buf.data(), signature, sizeof signature) == 0;
}

uint32_t message_type(ByteView buf)
{
	// Twelve bytes are the signature and the 32-bit type. A buffer of 8 to 11 bytes passes
	// is_ntlmssp but has no whole type to load, hence the second test.
	if (!is_ntlmssp(buf) || buf.size() < 12)
		throw DecodeError("not an NTLMSSP message");
	return load32(buf.data() + 8);
}

Negotiate decode_negotiate(ByteView msg)
{
	if (message_type(msg) != message_negotiate)
		throw DecodeError("NTLMSSP message is not NEGOTIATE");
	Reader r(msg);
	r.seek(12);
	Negotiate n;
	n.flags = r.u32();
	return n;
}

Bytes encode_target_info(const TargetNames &names, uint64_t filetime)
{
	// The names are UTF-16 here whatever character set the flags chose. av_eol must come last,
	// because find_av stops reading there.
	Bytes out;
	Writer w(out);
	av(w, av_nb_domain, utf8_to_utf16(names.nb_domain));
	av(w, av_nb_computer, utf8_to_utf16(names.nb_computer));
	av(w, av_dns_domain, utf8_to_utf16(names.dns_domain));
	av(w, av_dns_computer, utf8_to_utf16(names.dns_computer));
	uint8_t t[8];
	store64(t, filetime);
	av(w, av_timestamp, t);
	av(w, av_eol, {});
	return out;
}

uint32_t challenge_flags(uint32_t client_flags)
{
	uint32_t flags = request_target | negotiate_ntlm | negotiate_always_sign |
			 target_type_server | negotiate_extended_session_security |
			 negotiate_target_info | negotiate_version | negotiate_128;
	// These bits are granted only when the client asked for them; the ones above are set
	// regardless of its request.
	flags |= client_flags & (negotiate_sign | negotiate_seal | negotiate_key_exch | negotiate_56);
	// Unicode whenever the client can; OEM only for a client that asks for nothing else.
	flags |= (client_flags & negotiate_unicode) || !(client_flags & negotiate_oem)
			 ? negotiate_unicode
			 : negotiate_oem;
	return flags;
}

Bytes encode_challenge(uint32_t flags, const std::array<uint8_t, 8> &server_challenge,
		       std::string_view target_name, ByteView target_info)
{
	Bytes name = flags & negotiate_unicode ? utf8_to_utf16(target_name)
					       : Bytes(target_name.begin(), target_name.end());
	// Signature 8, type 4, name field 8, flags 4, challenge 8, reserved 8, target info field 8 and
	// version 8 make 56. A Unicode name of three letters takes 6 bytes, which puts the target info
	// at 62.
	constexpr uint32_t payload = 56;
	Bytes out;
	Writer w(out);
	w.bytes(signature);
	w.u32(message_challenge);
	w.u16(static_cast<uint16_t>(name.size()));
	w.u16(static_cast<uint16_t>(name.size()));
	w.u32(payload);
	w.u32(flags);
	w.bytes(server_challenge);
	w.zeros(8);
	w.u16(static_cast<uint16_t>(target_info.size()));
	w.u16(static_cast<uint16_t>(target_info.size()));
	w.u32(payload + static_cast<uint32_t>(name.size()));
	w.bytes(version_field);
	w.bytes(name);
	w.bytes(target_info);
	return out;
}

Authenticate decode_authenticate(ByteView msg)
{
	if (message_type(msg) != message_authenticate)
		throw DecodeError("NTLMSSP message is not AUTHENTICATE");
	if (msg.size() < authenticate_fixed)
		throw DecodeError("AUTHENTICATE too short");
	Reader r(msg);
	r.seek(12);
	Authenticate a;
	a.lm_response = field(r);
	a.nt_response = field(r);
	// The names stay undecoded until the flags, which say how to read them, have been reached: six
	// fields of 8 bytes from offset 12 put the flags at 60.
	ByteView domain = field(r);
	ByteView user = field(r);
	ByteView workstation = field(r);
	a.encrypted_session_key = field(r);
	a.flags = r.u32();
	const bool unicode = a.flags & negotiate_unicode;
	a.domain = text(domain, unicode);
	a.user = text(user, unicode);
	a.workstation = text(workstation, unicode);

	// The MIC follows the version field when no payload starts before its end.
	size_t first_payload = msg.size();
	// Empty fields are skipped, as their offsets locate no data. Starting from msg.size() also
	// makes the test below prove that the message is long enough for a MIC. A first payload at 88
	// gives mic_offset 72; one at 64 or 72 leaves it unset. The subtraction needs every view to
	// point into msg.
	for (ByteView f : {a.lm_response, a.nt_response, domain, user, workstation,
			   a.encrypted_session_key})
		if (!f.empty())
			first_payload = std::min<size_t>(first_payload, f.data() - msg.data());
	if (first_payload >= authenticate_with_mic)
		a.mic_offset = authenticate_with_mic - 16;
	return a;
}

std::optional<ByteView> find_av(ByteView pairs, uint16_t id)
{
	Reader r(pairs);
	while (r.left() > 0) {
		uint16_t got = r.u16();
		uint16_t len = r.u16();
		ByteView value = r.bytes(len);
		// Tested before the id, so nothing behind the terminator is found. A list without one
		// simply ends with its bytes, and of duplicate ids the first wins.
		if (got == av_eol)
			return std::nullopt;
		if (got == id)
			return value;
	}
	return std::nullopt;
}

std::optional<V2Response> split_v2_response(ByteView nt)
{
	// At least 44 bytes, which makes the fixed offsets below valid and turns away the 24-byte
	// NTLMv1 response.
	if (nt.size() < 16 + blob_fixed)
		return std::nullopt;
	V2Response v;
	v.proof = nt.first(16);
	v.blob = nt.subspan(16);
	// RespType and HiRespType are both 1 in every NTLMv2 blob.
	if (v.blob[0] != 1 || v.blob[1] != 1)
		return std::nullopt;
	// This runs to the end of the response, so bytes may follow the terminator; find_av ignores
	// them.
	v.pairs = v.blob.subspan(blob_fixed);
	return v;
}

std::array<uint8_t, 16> ntowf_v2(const NtHash &nt_hash, std::string_view user,
				 std::string_view domain)
{
	std::string upper(user);
	// Only the user name is raised, and only its ASCII letters; the domain keeps its case. User
	// "bob" in "Dom" hashes as "BOBDom" in UTF-16.
	for (char &c : upper)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	Bytes data = utf8_to_utf16(upper + std::string(domain));
	return crypto::hmac_md5(nt_hash, data);
}

// Recomputes the 16 bytes split_v2_response returns as proof. response_key comes from ntowf_v2,
// and blob must be the client's bytes unchanged, since the HMAC covers the server challenge
// followed by all of them.
std::array<uint8_t, 16> nt_proof(const std::array<uint8_t, 16> &response_key,
				 const std::array<uint8_t, 8> &server_challenge, ByteView blob)
{
	Bytes data(server_challenge.begin(), server_challenge.end());
	data.insert(data.end(), blob.begin(), blob.end());
	return crypto::hmac_md5(response_key, data);
}

SigningKeys signing_keys(ByteView exported, uint32_t flags)
{
	auto derive = [&](ByteView key, const char *magic) {
		Bytes data(key.begin(), key.end());
		// The + 1 hashes the constant's terminating zero too; without it the keys would not match
		// the peer's.
		data.insert(data.end(), magic, magic + std::strlen(magic) + 1);
		return crypto::md5(data);
	};
	// Sealing keys shrink with the negotiated strength.
	size_t seal_len = flags & negotiate_128 ? 16 : flags & negotiate_56 ? 7 : 5;
	// With only negotiate_56 set, 7 bytes of the exported key enter the hash, yet the sealing key
	// is still a 16-byte MD5 result. The signing keys use the whole exported key.
	ByteView seal_base = exported.first(std::min(seal_len, exported.size()));
	SigningKeys k;
	k.sign_client = derive(exported, "session key to client-to-server signing key magic constant");
	k.sign_server = derive(exported, "session key to server-to-client signing key magic constant");
	auto sc = derive(seal_base, "session key to client-to-server sealing key magic constant");
	auto ss = derive(seal_base, "session key to server-to-client sealing key magic constant");
	k.seal_client.assign(sc.begin(), sc.end());
	k.seal_server.assign(ss.begin(), ss.end());
	return k;
}

// Builds the 16-byte signature: version 1, an 8-byte checksum, then seq. The sequence number is
// hashed ahead of the message, so equal messages get different checksums. Without key exchange the
// checksum goes out as it is and seal_key is unused.
Bytes mac(ByteView sign_key, ByteView seal_key, bool key_exch, uint32_t seq, ByteView message)
{
	Bytes data(4);
	store32(data.data(), seq);
	data.insert(data.end(), message.begin(), message.end());
	auto h = crypto::hmac_md5(sign_key, data);
	Bytes checksum(h.begin(), h.begin() + 8);
	if (key_exch)
		checksum = crypto::rc4(seal_key, checksum);
	Bytes out;
	Writer w(out);
	w.u32(1);
	w.bytes(checksum);
	w.u32(seq);
	return out;
}

} // namespace smb::ntlm
