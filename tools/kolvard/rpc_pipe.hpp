// The one named pipe IPC$ serves: srvsvc, enough DCE/RPC (bind, and
// request for NetrShareEnum at levels 0 and 1) for clients to list the
// shares. Written to with WRITE or FSCTL_PIPE_TRANSCEIVE, read with READ.
#pragma once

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

	// Take one request PDU; its answer waits for read(). Throws
	// smb::DecodeError for a malformed PDU.
	void write(smb::ByteView pdu);
	// Up to max bytes of the waiting answer; empty when none waits.
	smb::Bytes read(size_t max);
	bool has_output() const { return !out_.empty(); }

private:
	smb::Bytes answer(smb::ByteView pdu);
	smb::Bytes bind_ack(smb::Reader &r, uint32_t call_id);
	smb::Bytes share_enum(smb::ByteView stub, uint32_t call_id, uint16_t context);

	std::vector<ShareEntry> shares_;
	smb::Bytes out_;
};

// Whether a CREATE on IPC$ names the srvsvc pipe.
bool is_srvsvc(std::string_view name);

} // namespace kolvard
