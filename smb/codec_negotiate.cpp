/*
 * Decodes the SMB2 NEGOTIATE request and the SMB1 one a client may open with, and encodes the SMB2
 * reply. Negotiate contexts belong to dialect 3.1.1: the decoder looks for them when that dialect
 * is offered, the encoder writes them when preauth_salt is set. Each context starts 8-aligned
 * counting from the header.
 */
#include "codec_negotiate.hpp"

#include "codec_header.hpp"

namespace smb {
namespace {

constexpr size_t kMaxDialects = 64;   // five exist; more is a hostile count
constexpr size_t kMaxContexts = 32;

std::vector<uint16_t> u16_list(Reader &r, size_t n)
{
	std::vector<uint16_t> v;
	v.reserve(n);
	for (size_t i = 0; i < n; i++)
		v.push_back(r.u16());
	return v;
}

void decode_context(NegotiateRequest &req, uint16_t type, ByteView data)
{
	// The Reader sees just this context, so a count that is too large cannot read into the next
	// one.
	Reader r(data);
	switch (type) {
	case kCtxPreauthIntegrity: {
		uint16_t n = r.u16();
		uint16_t salt = r.u16();
		req.hash_algorithms = u16_list(r, n);
		r.skip(salt);
		break;
	}
	case kCtxEncryption:
		req.ciphers = u16_list(r, r.u16());
		break;
	case kCtxSigning:
		// Tells a client that sent the context, even with an empty list, from one that did not.
		req.has_signing_context = true;
		req.signing_algorithms = u16_list(r, r.u16());
		break;
	default:
		break; // contexts the server does not use are ignored
	}
}

void put_context(Writer &w, uint16_t type, const Bytes &data)
{
	w.align(8);
	w.u16(type);
	w.u16(static_cast<uint16_t>(data.size()));
	w.u32(0);
	w.bytes(data);
}

} // namespace

NegotiateRequest decode_negotiate(ByteView message)
{
	Reader r = request_body(message, 36, "NEGOTIATE");
	NegotiateRequest req;
	uint16_t count = r.u16();
	if (count == 0 || count > kMaxDialects)
		throw DecodeError("bad dialect count");
	req.security_mode = r.u16();
	r.skip(2);
	req.capabilities = r.u32();
	ByteView guid = r.bytes(16);
	std::copy(guid.begin(), guid.end(), req.client_guid.begin());
	uint32_t ctx_offset = r.u32();
	uint16_t ctx_count = r.u16();
	r.skip(2);
	req.dialects = u16_list(r, count);

	bool wants_311 = false;
	for (uint16_t d : req.dialects)
		wants_311 |= d == kDialect311;
	// For older dialects these bytes have another meaning, so offset and count are ignored unless
	// 3.1.1 is offered.
	if (!wants_311 || ctx_count == 0)
		return req;
	if (ctx_count > kMaxContexts)
		throw DecodeError("too many negotiate contexts");
	r.seek(ctx_offset);
	for (uint16_t i = 0; i < ctx_count; i++) {
		// Padding is skipped before a context, not after it, since the last one need not be
		// padded.
		if (i > 0)
			r.seek((r.pos() + 7) & ~size_t{7});
		uint16_t type = r.u16();
		uint16_t len = r.u16();
		r.skip(4);
		decode_context(req, type, r.bytes(len));
	}
	return req;
}

Bytes encode_negotiate(const NegotiateResponse &resp)
{
	Bytes out;
	Writer w(out);
	uint16_t ctx_count = 0;
	// preauth_salt decides for all three: without it a cipher or signing algorithm is not sent.
	// The count must match the contexts appended below.
	if (resp.preauth_salt)
		ctx_count = 1 + (resp.cipher ? 1 : 0) + (resp.signing_algorithm ? 1 : 0);
	w.u16(65);
	w.u16(resp.security_mode);
	w.u16(resp.dialect);
	w.u16(ctx_count);
	w.bytes(resp.server_guid);
	w.u32(resp.capabilities);
	w.u32(resp.max_transact);
	w.u32(resp.max_read);
	w.u32(resp.max_write);
	w.u64(resp.system_time);
	w.u64(0); // server start time
	w.u16(static_cast<uint16_t>(kHeaderSize + 64));
	w.u16(static_cast<uint16_t>(resp.security_buffer.size()));
	size_t ctx_offset_at = w.pos();
	w.u32(0);
	w.bytes(resp.security_buffer);
	if (resp.security_buffer.empty())
		w.u8(0);
	if (ctx_count == 0)
		return out;
	// Contexts start 8-aligned counting from the header.
	while ((out.size() + kHeaderSize) % 8 != 0)
		w.u8(0);
	// A 74-byte security buffer ends the body at 138, 202 with the header, so 6 bytes of padding
	// put the contexts at 208.
	w.patch32(ctx_offset_at, static_cast<uint32_t>(out.size() + kHeaderSize));

	Bytes pre;
	Writer p(pre);
	p.u16(1);
	// The salt length is fixed here, so preauth_salt must hold exactly 32 bytes.
	p.u16(32);
	p.u16(kHashSha512);
	p.bytes(*resp.preauth_salt);
	put_context(w, kCtxPreauthIntegrity, pre);
	auto align_from_header = [&] {
		while ((out.size() + kHeaderSize) % 8 != 0)
			w.u8(0);
	};
	if (resp.cipher) {
		align_from_header();
		Bytes c;
		Writer cw(c);
		cw.u16(1);
		cw.u16(*resp.cipher);
		put_context(w, kCtxEncryption, c);
	}
	if (resp.signing_algorithm) {
		align_from_header();
		Bytes s;
		Writer sw(s);
		sw.u16(1);
		sw.u16(*resp.signing_algorithm);
		put_context(w, kCtxSigning, s);
	}
	return out;
}

std::vector<std::string> decode_smb1_negotiate(ByteView message)
{
	Reader r(message);
	if (r.u32() != kProtocolSmb1)
		throw DecodeError("not an SMB1 header");
	if (r.u8() != 0x72)
		throw DecodeError("not an SMB1 negotiate");
	r.seek(32);
	uint8_t words = r.u8();
	r.skip(size_t{words} * 2);
	uint16_t count = r.u16();
	Reader d(r.bytes(count));
	std::vector<std::string> dialects;
	while (d.left() > 0) {
		if (d.u8() != 0x02)
			throw DecodeError("bad dialect buffer format");
		std::string name;
		for (;;) {
			// A name without its final zero runs into the end of the counted bytes and throws.
			uint8_t c = d.u8();
			if (c == 0)
				break;
			name += static_cast<char>(c);
		}
		dialects.push_back(std::move(name));
		if (dialects.size() > kMaxDialects)
			throw DecodeError("too many dialects");
	}
	return dialects;
}

} // namespace smb
