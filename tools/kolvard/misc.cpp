// ECHO, CANCEL, CHANGE_NOTIFY and IOCTL.
#include <smb/codec_negotiate.hpp>
#include <smb/codec_query.hpp>
#include <smb/codec_session.hpp>

#include "handlers.hpp"
#include "interfaces.hpp"
#include "ioctl.hpp"

namespace kolvard {
namespace {

constexpr uint32_t kFsctlValidateNegotiateInfo = 0x00140204;
constexpr uint32_t kFsctlPipeTransceive = 0x0011C017;

// The client restates what it negotiated; a difference means someone in
// between changed the negotiation, and the connection ends.
Reply validate_negotiate(Client &c, const smb::IoctlRequest &req)
{
	smb::Reader in(req.input);
	uint32_t caps = in.u32();
	smb::ByteView guid = in.bytes(16);
	uint16_t mode = in.u16();
	uint16_t count = in.u16();
	std::vector<uint16_t> dialects;
	for (uint16_t i = 0; i < count && i < 64; i++)
		dialects.push_back(in.u16());
	bool same = caps == c.client_capabilities && mode == c.client_security_mode &&
		    std::equal(guid.begin(), guid.end(), c.client_guid.begin()) && dialects == c.client_dialects;
	// A 3.1.1 connection ends here even when all values match: that dialect protects its
	// negotiation with the preauthentication hash instead.
	if (!same || c.dialect == smb::kDialect311)
		return Reply{.close_connection = true};
	// The reply is 4 + 16 + 2 + 2 = 24 bytes.
	if (req.max_output < 24)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	smb::Bytes out;
	smb::Writer w(out);
	w.u32(c.server_capabilities);
	w.bytes(c.context().guid);
	w.u16(c.server_security_mode);
	w.u16(c.dialect);
	Reply reply;
	reply.body = smb::encode_ioctl(req.ctl_code, req.id, out);
	return reply;
}


// Where the client may open further channels of its sessions.
Reply interface_info(Client &c, const smb::IoctlRequest &req)
{
	if (!c.options().multi_channel || c.dialect < smb::kDialect300)
		return status_reply(NT_STATUS_NOT_SUPPORTED);
	auto list = listening_interfaces(c.options());
	smb::Bytes out = smb::encode_interface_info(list);
	// The list goes out whole or not at all: a short output buffer is refused, not filled in part.
	if (out.size() > req.max_output)
		return status_reply(NT_STATUS_BUFFER_TOO_SMALL);
	Reply reply;
	reply.body = smb::encode_ioctl(req.ctl_code, req.id, out);
	return reply;
}

} // namespace

Reply handle_echo(Client &, Request &r)
{
	smb::decode_empty(r.message);
	Reply reply;
	reply.body = smb::encode_empty();
	return reply;
}

Reply handle_cancel(Client &, Request &r)
{
	// Every request runs to completion before the next is read: nothing is
	// pending that a cancel could reach, and a cancel gets no reply.
	smb::decode_empty(r.message);
	return Reply{.none = true};
}

Reply handle_change_notify(Client &, Request &r)
{
	smb::decode_change_notify(r.message);
	return status_reply(NT_STATUS_NOT_SUPPORTED);
}

// The first two controls concern the connection and are answered before the file id is looked up,
// so they work without an open. Then come the pipe exchange and, outside the IPC tree, file_ioctl;
// whatever is left is not supported.
Reply handle_ioctl(Client &c, Request &r)
{
	auto req = smb::decode_ioctl(r.message);
	if (!(req.flags & smb::kIoctlIsFsctl))
		return status_reply(NT_STATUS_NOT_SUPPORTED);
	if (req.ctl_code == kFsctlValidateNegotiateInfo)
		return validate_negotiate(c, req);
	if (req.ctl_code == smb::kFsctlQueryNetworkInterfaceInfo)
		return interface_info(c, req);
	Open *o = c.find_open(r, req.id);
	if (req.ctl_code == kFsctlPipeTransceive) {
		if (o == nullptr || !o->pipe)
			return status_reply(o == nullptr ? NT_STATUS_FILE_CLOSED : NT_STATUS_INVALID_DEVICE_REQUEST);
		if (!o->pipe->write(req.input))
			return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
		Reply reply = pipe_read(*o, req.max_output);
		// BUFFER_OVERFLOW carries data too, with more of the message still to read, so it is
		// rewrapped like OK and keeps its status. Others, such as PIPE_EMPTY, go back as they are.
		if (reply.status == NT_STATUS_OK || reply.status == NT_STATUS_BUFFER_OVERFLOW) {
			// pipe_read built a READ body. kReadDataOffset counts from the start of the 64-byte
			// SMB2 header, which the body lacks, so subtracting 64 gives where the data starts.
			// The view points into reply.body, which is replaced only once the new body is built.
			smb::ByteView data(reply.body);
			reply.body = smb::encode_ioctl(req.ctl_code, req.id, data.subspan(smb::kReadDataOffset - 64));
		}
		return reply;
	}
	if (r.tree->ipc)
		return status_reply(NT_STATUS_NOT_SUPPORTED);
	if (auto reply = file_ioctl(c, r, o, req))
		return std::move(*reply);
	return status_reply(NT_STATUS_NOT_SUPPORTED);
}

} // namespace kolvard
