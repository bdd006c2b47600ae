/*
 * Turns plain file, volume and security records into the byte layouts of the information classes,
 * and reads the few that a client sets. A directory listing grows by repeated append_dir_entry
 * calls with the same buffer and last_entry until one returns false; the other encoders return a
 * complete buffer. Where the result is optional, no value means the class is not answered, while
 * an empty buffer is an answer with nothing in it.
 */
#include "codec_info.hpp"

namespace smb {
namespace {

void times(Writer &w, const FileAttrs &a)
{
	w.u64(a.creation);
	w.u64(a.last_access);
	w.u64(a.last_write);
	w.u64(a.change);
}

// The fixed part of each directory class, before the name.
size_t dir_fixed_size(uint8_t c)
{
	// Each size must equal what append_dir_entry writes before the name, as its limit check relies
	// on it. kFileIdBothDirectoryInformation has 94 bytes like the class without an id, 2 of
	// padding and the 8-byte index: 104. 0 marks a class that is not for directories.
	switch (c) {
	case kFileDirectoryInformation: return 64;
	case kFileFullDirectoryInformation: return 68;
	case kFileBothDirectoryInformation: return 94;
	case kFileNamesInformation: return 12;
	case kFileIdBothDirectoryInformation: return 104;
	case kFileIdFullDirectoryInformation: return 80;
	default: return 0;
	}
}

// A SID takes 8 bytes plus 4 for each sub authority, so S-1-5-32-544 takes 16.
void write_sid(Writer &w, const Sid &s)
{
	w.u8(1);
	w.u8(static_cast<uint8_t>(s.sub.size()));
	w.zeros(5);
	w.u8(s.authority); // 48-bit big-endian authority
	for (uint32_t v : s.sub)
		w.u32(v);
}

} // namespace

bool is_directory_class(uint8_t c)
{
	return dir_fixed_size(c) != 0;
}

bool append_dir_entry(Bytes &buf, size_t &last_entry, uint8_t c, const FileAttrs &a,
		      std::string_view name, size_t limit)
{
	Bytes uname = utf8_to_utf16(name);
	size_t start = (buf.size() + 7) & ~size_t{7};
	// Alignment padding counts against the limit, and the test comes before the Writer touches
	// buf, so a refused entry changes nothing.
	if (start + dir_fixed_size(c) + uname.size() > limit)
		return false;
	Writer w(buf);
	w.align(8);
	// The distance to the next entry is known only now, so the last entry of a listing keeps 0. An
	// 18-byte entry at 0 is followed by one at 24 and gets 24.
	if (start > 0)
		w.patch32(last_entry, static_cast<uint32_t>(start - last_entry));
	last_entry = start;
	w.u32(0);
	w.u32(0); // file index
	if (c == kFileNamesInformation) {
		w.u32(static_cast<uint32_t>(uname.size()));
		w.bytes(uname);
		return true;
	}
	times(w, a);
	w.u64(a.end_of_file);
	w.u64(a.allocation);
	w.u32(a.attributes);
	w.u32(static_cast<uint32_t>(uname.size()));
	if (c != kFileDirectoryInformation)
		w.u32(0); // EA size
	if (c == kFileBothDirectoryInformation || c == kFileIdBothDirectoryInformation) {
		w.u8(0); // no short name
		w.u8(0);
		w.zeros(24);
	}
	// Padding that aligns the 8-byte index: 94 + 2 = 96 here, 68 + 4 = 72 in the next case.
	if (c == kFileIdBothDirectoryInformation)
		w.u16(0);
	if (c == kFileIdFullDirectoryInformation)
		w.u32(0);
	if (c == kFileIdBothDirectoryInformation || c == kFileIdFullDirectoryInformation)
		w.u64(a.index);
	w.bytes(uname);
	return true;
}

std::optional<Bytes> encode_file_info(uint8_t c, const FileAttrs &a, const OpenInfo &o)
{
	Bytes out;
	Writer w(out);
	auto basic = [&] {
		times(w, a);
		w.u32(a.attributes);
		w.u32(0);
	};
	auto standard = [&] {
		w.u64(a.allocation);
		w.u64(a.end_of_file);
		w.u32(a.links);
		w.u8(a.delete_pending);
		w.u8(a.directory);
		w.u16(0);
	};
	switch (c) {
	case kFileBasicInformation: basic(); break;
	case kFileStandardInformation: standard(); break;
	case kFileInternalInformation: w.u64(a.index); break;
	case kFileEaInformation: w.u32(0); break;
	case kFileAccessInformation: w.u32(o.access); break;
	case kFilePositionInformation: w.u64(o.position); break;
	case kFileModeInformation: w.u32(o.mode); break;
	case kFileAlignmentInformation: w.u32(0); break;
	// The smaller classes back to back, in a fixed order; 100 bytes come before the name.
	case kFileAllInformation: {
		basic();
		standard();
		w.u64(a.index);
		w.u32(0);
		w.u32(o.access);
		w.u64(o.position);
		w.u32(o.mode);
		w.u32(0);
		Bytes uname = utf8_to_utf16(o.name);
		w.u32(static_cast<uint32_t>(uname.size()));
		w.bytes(uname);
		break;
	}
	case kFileNetworkOpenInformation:
		times(w, a);
		w.u64(a.allocation);
		w.u64(a.end_of_file);
		w.u32(a.attributes);
		w.u32(0);
		break;
	case kFileAttributeTagInformation:
		w.u32(a.attributes);
		w.u32(0);
		break;
	case kFileStreamInformation:
		// A directory has no unnamed data stream, so its answer is an empty buffer, not nullopt.
		if (!a.directory) {
			Bytes uname = utf8_to_utf16("::$DATA");
			w.u32(0);
			w.u32(static_cast<uint32_t>(uname.size()));
			w.u64(a.end_of_file);
			w.u64(a.allocation);
			w.bytes(uname);
		}
		break;
	default:
		return std::nullopt;
	}
	return out;
}

std::optional<Bytes> encode_fs_info(uint8_t c, const VolumeInfo &v)
{
	Bytes out;
	Writer w(out);
	switch (c) {
	case kFileFsVolumeInformation: {
		Bytes label = utf8_to_utf16(v.label);
		w.u64(v.created);
		w.u32(v.serial);
		w.u32(static_cast<uint32_t>(label.size()));
		w.u8(0);
		w.u8(0);
		w.bytes(label);
		break;
	}
	case kFileFsSizeInformation:
		w.u64(v.total_units);
		w.u64(v.free_units);
		w.u32(v.sectors_per_unit);
		w.u32(v.bytes_per_sector);
		break;
	case kFileFsDeviceInformation:
		w.u32(7); // a disk
		w.u32(0);
		break;
	case kFileFsAttributeInformation: {
		Bytes name = utf8_to_utf16(v.fs_name);
		// case-sensitive search, case-preserved names, Unicode names
		w.u32(0x00000007);
		w.u32(255);
		w.u32(static_cast<uint32_t>(name.size()));
		w.bytes(name);
		break;
	}
	case kFileFsFullSizeInformation:
		w.u64(v.total_units);
		w.u64(v.free_units);
		// Units free to the caller, then units free in all; no quota is told apart, so both are
		// the same.
		w.u64(v.free_units);
		w.u32(v.sectors_per_unit);
		w.u32(v.bytes_per_sector);
		break;
	default:
		return std::nullopt;
	}
	return out;
}

Bytes encode_security_descriptor(const SecurityDescriptor &sd)
{
	constexpr uint16_t kSelfRelative = 0x8000, kDaclPresent = 0x0004;
	Bytes out;
	Writer w(out);
	w.u8(1);
	w.u8(0);
	// Without a dacl the flag and offset stay 0, which means no access control at all; a dacl with
	// no entries is written as an 8-byte list and grants nothing.
	w.u16(kSelfRelative | (sd.dacl ? kDaclPresent : 0));
	w.zeros(16); // owner, group, sacl, dacl offsets
	if (sd.owner) {
		w.patch32(4, static_cast<uint32_t>(out.size()));
		write_sid(w, *sd.owner);
	}
	if (sd.group) {
		w.patch32(8, static_cast<uint32_t>(out.size()));
		write_sid(w, *sd.group);
	}
	if (sd.dacl) {
		size_t acl = out.size();
		w.patch32(16, static_cast<uint32_t>(acl));
		w.u8(2);
		w.u8(0);
		w.u16(0); // size, patched below
		w.u16(static_cast<uint16_t>(sd.dacl->size()));
		w.u16(0);
		for (const Ace &ace : *sd.dacl) {
			w.u8(0); // access allowed
			w.u8(ace.flags);
			// ACE header and mask take 8 bytes, the SID 8 and 4 for each sub authority: two of
			// them give 24.
			w.u16(static_cast<uint16_t>(8 + 8 + 4 * ace.sid.sub.size()));
			w.u32(ace.mask);
			write_sid(w, ace.sid);
		}
		w.patch16(acl + 2, static_cast<uint16_t>(out.size() - acl));
	}
	return out;
}

BasicInfo decode_basic_info(ByteView buf)
{
	Reader r(buf);
	BasicInfo b;
	b.creation = r.u64();
	b.last_access = r.u64();
	b.last_write = r.u64();
	b.change = r.u64();
	b.attributes = r.u32();
	return b;
}

RenameInfo decode_rename_info(ByteView buf)
{
	Reader r(buf);
	RenameInfo info;
	info.replace = r.u8() != 0;
	// The root directory is ignored, so the target is taken as it stands; len counts bytes, not
	// characters.
	r.skip(7 + 8); // reserved, root directory
	uint32_t len = r.u32();
	info.target = utf16_to_utf8(r.bytes(len));
	return info;
}

bool decode_disposition_info(ByteView buf)
{
	Reader r(buf);
	return r.u8() != 0;
}

uint64_t decode_u64_info(ByteView buf)
{
	Reader r(buf);
	return r.u64();
}

} // namespace smb
