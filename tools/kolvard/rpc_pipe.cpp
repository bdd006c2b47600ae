#include "rpc_pipe.hpp"

#include <strings.h>

#include <algorithm>

namespace kolvard {
namespace {

constexpr uint8_t kPtypeRequest = 0, kPtypeResponse = 2, kPtypeFault = 3, kPtypeBind = 11, kPtypeBindAck = 12;
constexpr uint8_t kFirstFrag = 0x01, kLastFrag = 0x02, kObjectUuid = 0x80;
constexpr uint16_t kOpNetrShareEnum = 15;
constexpr uint32_t kFaultOpRangeError = 0x1C010002;
// The common header, and a request's or response's fixed part after it
// (allocation hint, context id, opnum or cancel count and reserved byte).
constexpr size_t kHeaderSize = 16, kCallHeaderSize = kHeaderSize + 8;
// srvsvc requests are a few hundred bytes; a fragmented one larger than
// this is refused rather than buffered.
constexpr size_t kMaxRequestStub = 64 * 1024;

// NDR transfer syntax 8a885d04-1ceb-11c9-9fe8-08002b104860 v2, as it goes on the wire.
constexpr uint8_t kNdr[20] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8,
			      0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 0x02, 0x00, 0x00, 0x00};

void header(smb::Writer &w, uint8_t ptype, uint8_t flags, uint32_t call_id)
{
	w.u8(5);
	w.u8(0);
	w.u8(ptype);
	w.u8(flags);
	w.u32(0x00000010); // little-endian, ASCII, IEEE
	w.u16(0);          // fragment length, patched
	w.u16(0);
	w.u32(call_id);
}

void finish(smb::Bytes &pdu)
{
	smb::store16(pdu.data() + 8, static_cast<uint16_t>(pdu.size()));
}

// A conformant varying UTF-16 string with its terminator, 4-aligned after.
void ndr_string(smb::Writer &w, const std::string &text)
{
	smb::Bytes u = smb::utf8_to_utf16(text);
	uint32_t chars = static_cast<uint32_t>(u.size() / 2 + 1);
	w.u32(chars);
	w.u32(0);
	w.u32(chars);
	w.bytes(u);
	w.u16(0);
	w.align(4);
}

} // namespace

bool is_srvsvc(std::string_view name)
{
	while (!name.empty() && name.front() == '\\')
		name.remove_prefix(1);
	return strncasecmp(std::string(name).c_str(), "srvsvc", 7) == 0 && name.size() == 6;
}

bool RpcPipe::write(smb::ByteView pdu)
{
	if (out_bytes_ - out_pos_ >= kMaxUnread)
		return false;
	answer(pdu);
	return true;
}

smb::Bytes RpcPipe::read(size_t max)
{
	if (out_.empty())
		return {};
	const smb::Bytes &msg = out_.front();
	size_t n = std::min(max, msg.size() - out_pos_);
	smb::Bytes b(msg.begin() + static_cast<long>(out_pos_), msg.begin() + static_cast<long>(out_pos_ + n));
	out_pos_ += n;
	if (out_pos_ == msg.size()) {
		out_bytes_ -= msg.size();
		out_.pop_front();
		out_pos_ = 0;
	}
	return b;
}

void RpcPipe::queue(smb::Bytes message)
{
	out_bytes_ += message.size();
	out_.push_back(std::move(message));
}

void RpcPipe::answer(smb::ByteView pdu)
{
	smb::Reader r(pdu);
	if (r.u8() != 5 || r.u8() != 0)
		throw smb::DecodeError("not a DCE/RPC PDU");
	uint8_t ptype = r.u8();
	uint8_t flags = r.u8();
	if (r.u32() != 0x00000010)
		throw smb::DecodeError("only little-endian RPC is spoken");
	uint16_t frag = r.u16();
	uint16_t auth = r.u16();
	uint32_t call_id = r.u32();
	if (frag != pdu.size() || auth != 0)
		throw smb::DecodeError("RPC fragment length differs from the message, or authenticated RPC");
	if (ptype == kPtypeBind)
		return bind_ack(r, call_id);
	if (ptype != kPtypeRequest)
		throw smb::DecodeError("unexpected RPC PDU type");
	r.skip(4); // allocation hint
	uint16_t context = r.u16();
	uint16_t opnum = r.u16();
	if (flags & kObjectUuid)
		r.skip(16);
	// A request in several fragments is gathered until its last one.
	if (flags & kFirstFrag)
		stub_in_.clear();
	else if (!gathering_)
		throw smb::DecodeError("RPC fragment without its first one");
	gathering_ = !(flags & kLastFrag);
	smb::ByteView part = r.bytes(r.left());
	if (stub_in_.size() + part.size() > kMaxRequestStub)
		throw smb::DecodeError("RPC request too large");
	stub_in_.insert(stub_in_.end(), part.begin(), part.end());
	if (gathering_)
		return;
	smb::Bytes stub = std::move(stub_in_);
	stub_in_.clear();
	if (opnum == kOpNetrShareEnum)
		return respond(kPtypeResponse, call_id, context, share_enum(stub));
	fault(call_id, context, kFaultOpRangeError);
}

void RpcPipe::respond(uint8_t ptype, uint32_t call_id, uint16_t context, smb::ByteView stub)
{
	// Every fragment but the last carries a multiple of 8 stub bytes, so
	// NDR's alignment holds across them.
	const size_t per_frag = (xmit_frag_ - kCallHeaderSize) & ~size_t{7};
	size_t done = 0;
	do {
		size_t n = std::min(per_frag, stub.size() - done);
		uint8_t flags = (done == 0 ? kFirstFrag : 0) | (done + n == stub.size() ? kLastFrag : 0);
		smb::Bytes out;
		smb::Writer w(out);
		header(w, ptype, flags, call_id);
		w.u32(static_cast<uint32_t>(stub.size() - done)); // allocation hint: what is left
		w.u16(context);
		w.u8(0);
		w.u8(0);
		w.bytes(stub.subspan(done, n));
		finish(out);
		queue(std::move(out));
		done += n;
	} while (done < stub.size());
}

void RpcPipe::fault(uint32_t call_id, uint16_t context, uint32_t status)
{
	smb::Bytes out;
	smb::Writer w(out);
	header(w, kPtypeFault, kFirstFrag | kLastFrag, call_id);
	w.u32(0);
	w.u16(context);
	w.u8(0);
	w.u8(0);
	w.u32(status);
	w.u32(0);
	finish(out);
	queue(std::move(out));
}

void RpcPipe::bind_ack(smb::Reader &r, uint32_t call_id)
{
	r.skip(2); // the client's largest fragment sent
	uint16_t client_recv = r.u16();
	r.skip(4); // association group
	xmit_frag_ = std::clamp(client_recv, kMinFrag, kMaxFrag);
	uint8_t contexts = r.u8();
	r.skip(3);
	std::vector<bool> accepted;
	for (uint8_t i = 0; i < contexts; i++) {
		r.skip(2); // context id
		uint8_t syntaxes = r.u8();
		r.skip(1 + 20); // the abstract syntax: srvsvc is the only one served
		bool ndr = false;
		for (uint8_t s = 0; s < syntaxes; s++)
			ndr |= std::equal(std::begin(kNdr), std::end(kNdr), r.bytes(20).begin());
		accepted.push_back(ndr);
	}
	smb::Bytes out;
	smb::Writer w(out);
	header(w, kPtypeBindAck, kFirstFrag | kLastFrag, call_id);
	w.u16(xmit_frag_);
	w.u16(kMaxFrag);
	w.u32(0x12345);
	const std::string port = "\\PIPE\\srvsvc";
	w.u16(static_cast<uint16_t>(port.size() + 1));
	w.bytes(smb::ByteView(reinterpret_cast<const uint8_t *>(port.c_str()), port.size() + 1));
	w.align(4);
	w.u8(contexts);
	w.zeros(3);
	for (bool ok : accepted) {
		w.u16(ok ? 0 : 2);  // acceptance, or provider rejection
		w.u16(ok ? 0 : 2);  // proposed transfer syntaxes not supported
		if (ok)
			w.bytes(kNdr);
		else
			w.zeros(20);
	}
	finish(out);
	queue(std::move(out));
}

smb::Bytes RpcPipe::share_enum(smb::ByteView stub)
{
	// The request: server name pointer and string, then the level; the
	// level is found after the (optional) server name.
	smb::Reader r(stub);
	uint32_t level = 1;
	if (r.u32() != 0) {
		r.skip(4 + 4); // max count, offset
		uint32_t chars = r.u32();
		r.skip(size_t{chars} * 2);
		r.seek((r.pos() + 3) & ~size_t{3});
	}
	level = r.u32();
	if (level != 0 && level != 1)
		level = 1;

	smb::Bytes body;
	smb::Writer w(body);
	uint32_t ref = 0x20000;
	uint32_t n = static_cast<uint32_t>(shares_.size());
	w.u32(level);
	w.u32(level);    // union discriminant
	w.u32(ref++);    // container
	w.u32(n);
	w.u32(ref++);    // array
	w.u32(n);        // max count
	for (const auto &s : shares_) {
		w.u32(ref++);
		if (level == 1) {
			w.u32(s.type);
			w.u32(ref++);
		}
	}
	for (const auto &s : shares_) {
		ndr_string(w, s.name);
		if (level == 1)
			ndr_string(w, s.remark);
	}
	w.u32(n);        // total entries
	w.u32(ref++);    // resume handle
	w.u32(0);
	w.u32(0);        // WERROR: success
	return body;
}

} // namespace kolvard
