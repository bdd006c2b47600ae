// The file-system information classes: directory entries, file and volume
// information, and the self-relative security descriptor, each encoded
// from plain records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec_file.hpp"

namespace smb {

// File attributes.
constexpr uint32_t kAttrReadonly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04,
		   kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrNormal = 0x80;

// Directory information classes.
constexpr uint8_t kFileDirectoryInformation = 1;
constexpr uint8_t kFileFullDirectoryInformation = 2;
constexpr uint8_t kFileBothDirectoryInformation = 3;
constexpr uint8_t kFileNamesInformation = 12;
constexpr uint8_t kFileIdBothDirectoryInformation = 37;
constexpr uint8_t kFileIdFullDirectoryInformation = 38;

// File information classes.
constexpr uint8_t kFileBasicInformation = 4;
constexpr uint8_t kFileStandardInformation = 5;
constexpr uint8_t kFileInternalInformation = 6;
constexpr uint8_t kFileEaInformation = 7;
constexpr uint8_t kFileAccessInformation = 8;
constexpr uint8_t kFileRenameInformation = 10;
constexpr uint8_t kFileDispositionInformation = 13;
constexpr uint8_t kFilePositionInformation = 14;
constexpr uint8_t kFileModeInformation = 16;
constexpr uint8_t kFileAlignmentInformation = 17;
constexpr uint8_t kFileAllInformation = 18;
constexpr uint8_t kFileAllocationInformation = 19;
constexpr uint8_t kFileEndOfFileInformation = 20;
constexpr uint8_t kFileStreamInformation = 22;
constexpr uint8_t kFileNetworkOpenInformation = 34;
constexpr uint8_t kFileAttributeTagInformation = 35;

// File-system information classes.
constexpr uint8_t kFileFsVolumeInformation = 1;
constexpr uint8_t kFileFsSizeInformation = 3;
constexpr uint8_t kFileFsDeviceInformation = 4;
constexpr uint8_t kFileFsAttributeInformation = 5;
constexpr uint8_t kFileFsFullSizeInformation = 7;

bool is_directory_class(uint8_t info_class);

// One directory entry appended to buf (8-aligned, NextEntryOffset patched
// later by finish_entries). Returns false, leaving buf as it was, when the
// entry would not fit within limit bytes.
bool append_dir_entry(Bytes &buf, size_t &last_entry, uint8_t info_class, const FileAttrs &a,
		      std::string_view name, size_t limit);

// What the file information classes report besides the attributes.
struct OpenInfo {
	uint32_t access = 0;
	uint64_t position = 0;
	uint32_t mode = 0;
	std::string name; // for FileAllInformation, relative to the share
};

// The encoded class, or nothing for a class not answered.
std::optional<Bytes> encode_file_info(uint8_t info_class, const FileAttrs &a, const OpenInfo &o);

struct VolumeInfo {
	uint64_t total_units = 0, free_units = 0;
	uint32_t sectors_per_unit = 1, bytes_per_sector = 512;
	uint32_t serial = 0;
	std::string label;
	std::string fs_name = "NTFS";
	uint64_t created = 0;
};
std::optional<Bytes> encode_fs_info(uint8_t info_class, const VolumeInfo &v);

// Security descriptor records for encode_security_descriptor: SIDs of the
// form S-1-<authority>-<sub authorities...>.
struct Sid {
	uint8_t authority = 0;
	std::vector<uint32_t> sub;
};
struct Ace {
	Sid sid;
	uint32_t mask = 0;
	uint8_t flags = 0;
};
struct SecurityDescriptor {
	std::optional<Sid> owner, group;
	std::optional<std::vector<Ace>> dacl;
};
Bytes encode_security_descriptor(const SecurityDescriptor &sd);

// SET_INFO records.
struct BasicInfo {
	uint64_t creation = 0, last_access = 0, last_write = 0, change = 0; // 0: leave, ~0: leave too
	uint32_t attributes = 0;
};
BasicInfo decode_basic_info(ByteView buf);
struct RenameInfo {
	bool replace = false;
	std::string target; // UTF-8 with backslashes, relative to the share
};
RenameInfo decode_rename_info(ByteView buf);
bool decode_disposition_info(ByteView buf);
uint64_t decode_u64_info(ByteView buf); // end of file and allocation

} // namespace smb
