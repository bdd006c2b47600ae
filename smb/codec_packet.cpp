/*
 * Walks a compound message from header to header, each next_command giving the distance to the
 * next request, then picks a body decoder by command. decode_packet splits the whole chain first,
 * so a bad offset anywhere throws before any body is decoded. The parts are views, so the buffer
 * behind message must outlive them.
 */
#include "codec_packet.hpp"

#include "codec_file.hpp"
#include "codec_negotiate.hpp"
#include "codec_query.hpp"
#include "codec_session.hpp"

namespace smb {
namespace {

constexpr size_t kMaxCompound = 64; // requests in one message

} // namespace

std::vector<PacketPart> split_compound(ByteView message)
{
	std::vector<PacketPart> parts;
	size_t at = 0;
	for (;;) {
		// Tested before the next header is read: 64 requests pass, a 65th throws.
		if (parts.size() == kMaxCompound)
			throw DecodeError("compound chain too long");
		ByteView rest = message.subspan(at);
		Header h = decode_header(rest);
		size_t len = rest.size();
		if (h.next_command != 0) {
			// The offset counts from the current header. With 200 bytes left, 104 is accepted; 100
			// is unaligned, 56 lands inside this 64-byte header and 200 leaves nothing to decode.
			if (h.next_command % 8 != 0 || h.next_command < kHeaderSize ||
			    h.next_command >= rest.size())
				throw DecodeError("bad next command offset");
			len = h.next_command;
		}
		parts.push_back({h, rest.first(len)});
		if (h.next_command == 0)
			return parts;
		at += len;
	}
}

void decode_body(const PacketPart &p)
{
	ByteView m = p.message;
	switch (p.header.command) {
	case kNegotiate: decode_negotiate(m); break;
	case kSessionSetup: decode_session_setup(m); break;
	case kLogoff:
	case kTreeDisconnect:
	case kEcho:
	case kCancel: decode_empty(m); break;
	case kTreeConnect: decode_tree_connect(m); break;
	case kCreate: decode_create(m); break;
	case kClose: decode_close(m); break;
	case kFlush: decode_flush(m); break;
	case kRead: decode_read(m); break;
	case kWrite: decode_write(m); break;
	case kLock: decode_lock(m); break;
	case kIoctl: decode_ioctl(m); break;
	case kQueryDirectory: decode_query_directory(m); break;
	case kChangeNotify: decode_change_notify(m); break;
	case kQueryInfo: decode_query_info(m); break;
	case kSetInfo: decode_set_info(m); break;
	default: break;
	}
}

std::vector<PacketPart> decode_packet(ByteView message)
{
	auto parts = split_compound(message);
	for (const auto &p : parts)
		decode_body(p);
	return parts;
}

} // namespace smb
