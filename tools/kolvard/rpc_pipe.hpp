// The one named pipe IPC$ serves: srvsvc, enough DCE/RPC (bind, and
// request for NetrShareEnum at levels 0 and 1) for clients to list the
// shares. Written to with WRITE or FSCTL_PIPE_TRANSCEIVE, read with READ.
//
// The pipe is in message mode: each PDU is one message. A request may come
// in several fragments; an answer larger than the fragment size agreed at
// bind goes out as several fragments, one message each. A READ returns at
// most one message, and STATUS_BUFFER_OVERFLOW while the rest of that
// message still waits (handlers.hpp: pipe_read).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <smb/wire.hpp>

namespace kolvard {

struct ShareEntry {
	std::string name;
	uint32_t type; // 0 a disk, 0x80000003 the IPC$ pipe share
	std::string remark;
};

class RpcPipe {
public:
	explicit RpcPipe(std::vector<ShareEntry> shares) : shares_(std::move(shares)) {}

	// Take one PDU (one message); the answer, when the call is complete,
	// waits for read(). False, and the PDU not taken, while answers of
	// kMaxUnread bytes or more wait unread: a client that only writes must
	// not make the pipe hold answer after answer. Throws smb::DecodeError
	// for a malformed PDU.
	bool write(smb::ByteView pdu);
	// Up to max bytes of the waiting message; empty when none waits.
	smb::Bytes read(size_t max);
	bool has_output() const { return !out_.empty(); }
	// Whether the message read() last took from is not yet read to its end.
	bool message_unfinished() const { return !out_.empty() && out_pos_ > 0; }

private:
	void answer(smb::ByteView pdu);
	// Put an answer message behind those waiting.
	void queue(smb::Bytes message);
	void bind_ack(smb::Reader &r, uint32_t call_id);
	void respond(uint8_t ptype, uint32_t call_id, uint16_t context, smb::ByteView stub);
	void fault(uint32_t call_id, uint16_t context, uint32_t status);
	smb::Bytes share_enum(smb::ByteView stub);

	// The fragment size we offer to receive and send at most: what clients
	// propose. A client may ask for smaller ones at bind, down to the 1432
	// bytes every DCE/RPC implementation takes.
	static constexpr uint16_t kMaxFrag = 4280, kMinFrag = 1432;
	static constexpr size_t kMaxUnread = 1 << 20;

	std::vector<ShareEntry> shares_;
	uint16_t xmit_frag_ = kMaxFrag; // the largest fragment we send, set at bind
	smb::Bytes stub_in_;           // a fragmented request's stub so far
	bool gathering_ = false;       // between its first and last fragment
	std::deque<smb::Bytes> out_;   // answer messages, oldest first
	size_t out_pos_ = 0;           // how much of out_.front() was read
	size_t out_bytes_ = 0;         // in out_, read or not
};

// Whether a CREATE on IPC$ names the srvsvc pipe.
bool is_srvsvc(std::string_view name);

} // namespace kolvard
