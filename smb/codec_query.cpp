/*
 * Reads request fields through a Reader and builds response bodies through a Writer. The order of
 * the calls is the wire layout, so a read or skip that is moved or dropped shifts every later
 * field. An offset and length are read along with the fixed fields and resolved with r.at last.
 */
#include "codec_query.hpp"

#include "codec_header.hpp"

namespace smb {

QueryDirectoryRequest decode_query_directory(ByteView message)
{
	Reader r = request_body(message, 33, "QUERY_DIRECTORY");
	QueryDirectoryRequest req;
	req.info_class = r.u8();
	req.flags = r.u8();
	r.skip(4); // file index
	req.id = read_file_id(r);
	uint16_t off = r.u16();
	uint16_t len = r.u16();
	req.output_length = r.u32();
	req.pattern = utf16_to_utf8(r.at(off, len));
	return req;
}

Bytes encode_output_buffer(ByteView buffer)
{
	Bytes out;
	out.reserve(8 + buffer.size());
	Writer w(out);
	w.u16(9);
	// Offsets count from the start of the SMB2 header: 64 + 8 = 72, just past the size, offset and
	// length fields (2 + 2 + 4 bytes).
	w.u16(static_cast<uint16_t>(kHeaderSize + 8));
	w.u32(static_cast<uint32_t>(buffer.size()));
	w.bytes(buffer);
	// StructureSize 9 counts one byte of the buffer, so an empty one still sends a byte while its
	// length stays 0.
	if (buffer.empty())
		w.u8(0);
	return out;
}

QueryInfoRequest decode_query_info(ByteView message)
{
	Reader r = request_body(message, 41, "QUERY_INFO");
	QueryInfoRequest req;
	req.info_type = r.u8();
	req.info_class = r.u8();
	req.output_length = r.u32();
	r.skip(8); // input buffer offset, reserved, input length: no class we answer takes input
	req.additional = r.u32();
	r.skip(4); // flags
	req.id = read_file_id(r);
	return req;
}

SetInfoRequest decode_set_info(ByteView message)
{
	Reader r = request_body(message, 33, "SET_INFO");
	SetInfoRequest req;
	req.info_type = r.u8();
	req.info_class = r.u8();
	uint32_t len = r.u32();
	uint16_t off = r.u16();
	r.skip(2);
	req.additional = r.u32();
	req.id = read_file_id(r);
	req.buffer = r.at(off, len);
	return req;
}

Bytes encode_set_info()
{
	return Bytes{2, 0};
}

FileId decode_change_notify(ByteView message)
{
	Reader r = request_body(message, 32, "CHANGE_NOTIFY");
	r.skip(6);
	return read_file_id(r);
}

IoctlRequest decode_ioctl(ByteView message)
{
	Reader r = request_body(message, 57, "IOCTL");
	IoctlRequest req;
	r.skip(2);
	req.ctl_code = r.u32();
	req.id = read_file_id(r);
	uint32_t in_off = r.u32();
	uint32_t in_len = r.u32();
	r.skip(12); // max input response, output offset, output count
	req.max_output = r.u32();
	req.flags = r.u32();
	req.input = r.at(in_off, in_len);
	return req;
}

Bytes encode_interface_info(std::span<const NetworkInterface> interfaces)
{
	Bytes out;
	Writer w(out);
	for (size_t i = 0; i < interfaces.size(); i++) {
		const NetworkInterface &n = interfaces[i];
		// The distance to the next entry, 0 ending the list: three interfaces give 152, 152, 0.
		w.u32(i + 1 < interfaces.size() ? static_cast<uint32_t>(kInterfaceInfoSize) : 0);
		w.u32(n.index);
		w.u32(n.capability);
		w.u32(0);
		w.u64(n.link_speed);
		w.u16(2); // InterNetwork
		w.u16(0); // port
		w.bytes(n.ipv4);
		// Family, port and address fill 8 of the 128 address bytes; with the 24 before them the
		// entry comes to kInterfaceInfoSize.
		w.zeros(128 - 8);
	}
	return out;
}

Bytes encode_ioctl(uint32_t ctl_code, const FileId &id, ByteView output)
{
	Bytes out;
	Writer w(out);
	w.u16(49);
	w.u16(0);
	w.u32(ctl_code);
	write_file_id(w, id);
	// The fixed fields take 48 bytes, the 16-byte file id included, so output starts at 64 + 48 =
	// 112.
	uint32_t off = static_cast<uint32_t>(kHeaderSize + 48);
	w.u32(off); // input offset, no input echoed
	w.u32(0);
	w.u32(output.empty() ? 0 : off);
	w.u32(static_cast<uint32_t>(output.size()));
	w.u32(0);
	w.u32(0);
	w.bytes(output);
	if (output.empty())
		w.u8(0);
	return out;
}

} // namespace smb
