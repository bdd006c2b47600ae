// QUERY_DIRECTORY, QUERY_INFO, SET_INFO, CHANGE_NOTIFY and IOCTL requests
// and the responses that carry one output buffer.
#pragma once

#include <array>
#include <span>
#include <string>

#include "codec_file.hpp"

namespace smb {

constexpr uint8_t kRestartScans = 0x01, kReturnSingleEntry = 0x02, kIndexSpecified = 0x04, kReopen = 0x10;

struct QueryDirectoryRequest {
	uint8_t info_class = 0;
	uint8_t flags = 0;
	FileId id;
	std::string pattern; // UTF-8; empty means "*"
	uint32_t output_length = 0;
};
QueryDirectoryRequest decode_query_directory(ByteView message);

// QUERY_DIRECTORY and QUERY_INFO responses: StructureSize 9, an offset and
// a length, the buffer.
Bytes encode_output_buffer(ByteView buffer);

constexpr uint8_t kInfoFile = 1, kInfoFilesystem = 2, kInfoSecurity = 3, kInfoQuota = 4;

struct QueryInfoRequest {
	uint8_t info_type = 0;
	uint8_t info_class = 0;
	uint32_t output_length = 0;
	uint32_t additional = 0;
	FileId id;
};
QueryInfoRequest decode_query_info(ByteView message);

struct SetInfoRequest {
	uint8_t info_type = 0;
	uint8_t info_class = 0;
	uint32_t additional = 0;
	FileId id;
	ByteView buffer;
};
SetInfoRequest decode_set_info(ByteView message);
Bytes encode_set_info();

FileId decode_change_notify(ByteView message);

constexpr uint32_t kIoctlIsFsctl = 0x00000001;
struct IoctlRequest {
	uint32_t ctl_code = 0;
	FileId id;
	ByteView input;
	uint32_t max_output = 0;
	uint32_t flags = 0;
};
IoctlRequest decode_ioctl(ByteView message);
Bytes encode_ioctl(uint32_t ctl_code, const FileId &id, ByteView output);

// FSCTL_QUERY_NETWORK_INTERFACE_INFO's output: one NETWORK_INTERFACE_INFO
// (152 bytes) per interface, each naming the next, the address as an IPv4
// SOCKADDR_STORAGE (family 2, port 0: clients keep the port they use).
constexpr uint32_t kFsctlQueryNetworkInterfaceInfo = 0x001401FC;
constexpr uint32_t kInterfaceRssCapable = 0x00000001;
constexpr size_t kInterfaceInfoSize = 152;
struct NetworkInterface {
	uint32_t index = 0;
	uint32_t capability = 0;
	uint64_t link_speed = 0;      // bits per second
	std::array<uint8_t, 4> ipv4 {}; // network order
};
Bytes encode_interface_info(std::span<const NetworkInterface> interfaces);

} // namespace smb
