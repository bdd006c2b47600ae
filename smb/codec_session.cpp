/*
 * Turns session and tree requests into records and builds the matching response bodies, including
 * the fixed ones for empty and error replies. A decoded security buffer is a view into the
 * message, while a tree path is converted to a string of its own.
 */
#include "codec_session.hpp"

#include "codec_header.hpp"

namespace smb {

SessionSetupRequest decode_session_setup(ByteView message)
{
	Reader r = request_body(message, 25, "SESSION_SETUP");
	SessionSetupRequest req;
	req.flags = r.u8();
	req.security_mode = r.u8();
	req.capabilities = r.u32();
	r.skip(4); // channel
	uint16_t off = r.u16();
	uint16_t len = r.u16();
	req.previous_session_id = r.u64();
	req.security_buffer = r.at(off, len);
	return req;
}

Bytes encode_session_setup(uint16_t session_flags, ByteView security_buffer)
{
	Bytes out;
	Writer w(out);
	w.u16(9);
	w.u16(session_flags);
	w.u16(static_cast<uint16_t>(kHeaderSize + 8));
	w.u16(static_cast<uint16_t>(security_buffer.size()));
	w.bytes(security_buffer);
	// StructureSize 9 includes one buffer byte, which is sent even when there is no token.
	if (security_buffer.empty())
		w.u8(0);
	return out;
}

void decode_empty(ByteView message)
{
	Reader r = request_body(message, 4, "request");
	r.skip(2);
}

Bytes encode_empty()
{
	return Bytes{4, 0, 0, 0};
}

TreeConnectRequest decode_tree_connect(ByteView message)
{
	Reader r = request_body(message, 9, "TREE_CONNECT");
	TreeConnectRequest req;
	req.flags = r.u16();
	uint16_t off = r.u16();
	uint16_t len = r.u16();
	req.path = utf16_to_utf8(r.at(off, len));
	return req;
}

Bytes encode_tree_connect(const TreeConnectResponse &resp)
{
	Bytes out;
	Writer w(out);
	w.u16(16);
	w.u8(resp.share_type);
	w.u8(0);
	w.u32(resp.share_flags);
	w.u32(resp.capabilities);
	w.u32(resp.maximal_access);
	return out;
}

Bytes encode_error()
{
	// Size 9 in two bytes, four zero fields' worth of header and count, then the one data byte
	// that the size includes.
	return Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0};
}

} // namespace smb
