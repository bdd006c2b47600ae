/*
 * Turns the bodies of requests on one open into plain records, and records into reply bodies. Each
 * decoder gets its Reader from request_body, already past a checked StructureSize; the Reader
 * spans the whole message, so offsets in a request count from the SMB2 header. Write data and
 * context payloads are views into that message, which must outlive them. Encoders produce the body
 * alone, with offsets that allow for the header in front.
 */
#include "codec_file.hpp"

#include "codec_header.hpp"

namespace smb {
namespace {

constexpr size_t kMaxCreateContexts = 64;
constexpr size_t kMaxLocks = 64; // one request's ranges; the lock table limits the rest

// Offsets inside a context count from its own start, so each round reads through a fresh Reader on
// the rest of the chain.
std::vector<CreateContext> decode_contexts(ByteView chain)
{
	std::vector<CreateContext> out;
	size_t at = 0;
	while (!chain.empty()) {
		if (out.size() == kMaxCreateContexts)
			throw DecodeError("too many create contexts");
		Reader r(chain.subspan(at));
		uint32_t next = r.u32();
		uint16_t name_off = r.u16();
		uint16_t name_len = r.u16();
		r.skip(2);
		uint16_t data_off = r.u16();
		uint32_t data_len = r.u32();
		ByteView name = r.at(name_off, name_len);
		CreateContext c;
		c.name.assign(name.begin(), name.end());
		c.data = r.at(data_off, data_len);
		out.push_back(std::move(c));
		if (next == 0)
			break;
		// next is not zero here, so a multiple of 8 moves at forward by at least 8 and the loop
		// must end. Comparing it with what is left keeps at within the chain.
		if (next % 8 != 0 || next > chain.size() - at)
			throw DecodeError("bad create context chain");
		at += next;
	}
	return out;
}

void write_attrs(Writer &w, const FileAttrs &a)
{
	w.u64(a.creation);
	w.u64(a.last_access);
	w.u64(a.last_write);
	w.u64(a.change);
	w.u64(a.allocation);
	w.u64(a.end_of_file);
	w.u32(a.attributes);
}

} // namespace

FileId read_file_id(Reader &r)
{
	FileId id;
	id.persistent = r.u64();
	id.volatile_id = r.u64();
	return id;
}

void write_file_id(Writer &w, const FileId &id)
{
	w.u64(id.persistent);
	w.u64(id.volatile_id);
}

CreateRequest decode_create(ByteView message)
{
	Reader r = request_body(message, 57, "CREATE");
	CreateRequest req;
	r.skip(1); // security flags
	req.oplock = r.u8();
	req.impersonation = r.u32();
	r.skip(16); // create flags, reserved
	req.desired_access = r.u32();
	req.file_attributes = r.u32();
	req.share_access = r.u32();
	req.disposition = r.u32();
	req.options = r.u32();
	uint16_t name_off = r.u16();
	uint16_t name_len = r.u16();
	uint32_t ctx_off = r.u32();
	uint32_t ctx_len = r.u32();
	req.name = utf16_to_utf8(r.at(name_off, name_len));
	req.contexts = decode_contexts(r.at(ctx_off, ctx_len));
	if (req.disposition > kOverwriteIf)
		throw DecodeError("bad create disposition");
	return req;
}

void encode_create_context(Bytes &chain, std::string_view name, ByteView data)
{
	// Chain the previous context to this one.
	size_t start = (chain.size() + 7) & ~size_t{7};
	Writer w(chain);
	w.align(8);
	if (start > 0) {
		// Find the last context's start: walk the chain.
		size_t at = 0;
		// The last context is the one whose next is still 0, so a new one must be written with 0.
		// With contexts at 0 and 32 and a new one at 56, at stops on 32 and 24 is stored there.
		while (load32(chain.data() + at) != 0)
			at += load32(chain.data() + at);
		w.patch32(at, static_cast<uint32_t>(start - at));
	}
	w.u32(0);
	w.u16(16);
	w.u16(static_cast<uint16_t>(name.size()));
	w.u16(0);
	// Data starts 8-aligned after the 16 fixed bytes and the name: a 4-byte name ends at 20, so
	// data goes to 24. The padding is written even when no data follows.
	uint16_t data_off = static_cast<uint16_t>((16 + name.size() + 7) & ~size_t{7});
	w.u16(data.empty() ? 0 : data_off);
	w.u32(static_cast<uint32_t>(data.size()));
	w.bytes(ByteView(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
	while (chain.size() - start < data_off)
		w.u8(0);
	w.bytes(data);
}

Bytes encode_create(const CreateResponse &resp)
{
	Bytes out;
	Writer w(out);
	w.u16(89);
	w.u8(0); // no oplock is granted
	w.u8(0);
	w.u32(resp.action);
	write_attrs(w, resp.attrs);
	w.u32(0);
	write_file_id(w, resp.id);
	// The fixed body is 88 bytes, so contexts start at 152 from the header. StructureSize 89
	// counts one byte more, which a zero fills when there are no contexts.
	w.u32(resp.contexts.empty() ? 0 : static_cast<uint32_t>(kHeaderSize + 88));
	w.u32(static_cast<uint32_t>(resp.contexts.size()));
	w.bytes(resp.contexts);
	if (resp.contexts.empty())
		w.u8(0);
	return out;
}

CloseRequest decode_close(ByteView message)
{
	Reader r = request_body(message, 24, "CLOSE");
	CloseRequest req;
	req.flags = r.u16();
	r.skip(4);
	req.id = read_file_id(r);
	return req;
}

Bytes encode_close(uint16_t flags, const FileAttrs *attrs)
{
	Bytes out;
	Writer w(out);
	w.u16(60);
	// Without attributes the flags go out as 0, so the client does not take the 52 zero bytes for
	// real values.
	w.u16(attrs ? flags : 0);
	w.u32(0);
	if (attrs)
		write_attrs(w, *attrs);
	else
		w.zeros(52);
	return out;
}

FileId decode_flush(ByteView message)
{
	Reader r = request_body(message, 24, "FLUSH");
	r.skip(6);
	return read_file_id(r);
}

ReadRequest decode_read(ByteView message)
{
	Reader r = request_body(message, 49, "READ");
	ReadRequest req;
	r.skip(2); // padding, flags
	req.length = r.u32();
	req.offset = r.u64();
	req.id = read_file_id(r);
	req.minimum = r.u32();
	return req;
}

// These 16 bytes after the 64-byte header put the data at kReadDataOffset; another field here
// would move it.
Bytes encode_read_head(uint32_t data_length)
{
	Bytes out;
	Writer w(out);
	w.u16(17);
	w.u8(static_cast<uint8_t>(kReadDataOffset));
	w.u8(0);
	w.u32(data_length);
	w.u32(0);
	w.u32(0);
	return out;
}

WriteRequest decode_write(ByteView message)
{
	Reader r = request_body(message, 49, "WRITE");
	WriteRequest req;
	uint16_t data_off = r.u16();
	uint32_t len = r.u32();
	req.offset = r.u64();
	req.id = read_file_id(r);
	r.skip(12); // channel, remaining, channel info
	req.flags = r.u32();
	req.data = r.at(data_off, len);
	return req;
}

Bytes encode_write(uint32_t count)
{
	Bytes out;
	Writer w(out);
	w.u16(17);
	w.u16(0);
	w.u32(count);
	w.u32(0);
	w.u32(0);
	return out;
}

LockRequest decode_lock(ByteView message)
{
	Reader r = request_body(message, 48, "LOCK");
	LockRequest req;
	uint16_t count = r.u16();
	// StructureSize 48 already counts one 24-byte lock, so a request with none is malformed.
	if (count == 0 || count > kMaxLocks)
		throw DecodeError("bad lock count");
	r.skip(4);
	req.id = read_file_id(r);
	for (uint16_t i = 0; i < count; i++) {
		LockElement e;
		e.offset = r.u64();
		e.length = r.u64();
		e.flags = r.u32();
		r.skip(4);
		req.locks.push_back(e);
	}
	return req;
}

} // namespace smb
