/*
 * Reads and writes the fixed 64-byte SMB2 header and opens a request's body for the other
 * decoders. decode_header and encode_header go through the fields in the same order, so a change
 * to one needs the same change in the other.
 */
#include "codec_header.hpp"

namespace smb {

Header decode_header(ByteView buf)
{
	Reader r(buf);
	if (r.u32() != kProtocolSmb2)
		throw DecodeError("not an SMB2 header");
	if (r.u16() != kHeaderSize)
		throw DecodeError("bad header size");
	Header h;
	h.credit_charge = r.u16();
	h.status = r.u32();
	h.command = r.u16();
	h.credits = r.u16();
	h.flags = r.u32();
	h.next_command = r.u32();
	h.message_id = r.u64();
	// The async id fills the same 8 bytes as process and tree id, so the session id stays at 40
	// and the signature at 48.
	if (h.flags & kFlagAsync) {
		h.async_id = r.u64();
	} else {
		h.process_id = r.u32();
		h.tree_id = r.u32();
	}
	h.session_id = r.u64();
	ByteView sig = r.bytes(16);
	std::copy(sig.begin(), sig.end(), h.signature.begin());
	return h;
}

Reader request_body(ByteView message, uint16_t structure_size, const char *what)
{
	Reader r(message);
	r.seek(kHeaderSize);
	if (r.u16() != structure_size)
		throw DecodeError(std::string("bad ") + what + " structure size");
	return r;
}

void encode_header(Writer &w, const Header &h)
{
	w.u32(kProtocolSmb2);
	w.u16(kHeaderSize);
	w.u16(h.credit_charge);
	w.u32(h.status);
	w.u16(h.command);
	w.u16(h.credits);
	w.u32(h.flags);
	w.u32(h.next_command);
	w.u64(h.message_id);
	if (h.flags & kFlagAsync) {
		w.u64(h.async_id);
	} else {
		w.u32(h.process_id);
		w.u32(h.tree_id);
	}
	w.u64(h.session_id);
	w.bytes(h.signature);
}

} // namespace smb
