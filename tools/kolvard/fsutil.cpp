/*
 * Turns client names into share-relative paths and path records for the chain, and stat results
 * into protocol attributes. A name passes through parse_smb_path once; the resulting path and
 * stamp are then given to make_fname whenever a call by name is needed. directory_empty and
 * names_open look at the disk afresh on each call, so their answers hold just for that moment.
 */
#include "fsutil.hpp"

#include <new>

#include <kolvar/services.h>

#include <share_path.hpp>
#include <smb/codec_info.hpp>

namespace kolvard {

std::optional<SmbPath> parse_smb_path(std::string_view name)
{
	std::string text(name);
	for (char &ch : text)
		if (ch == '\\')
			ch = '/';
	// Runs after the backslashes are converted, so "\\dir\\f" and "dir/f" both end as "dir/f".
	while (!text.empty() && text.front() == '/')
		text.erase(0, 1);
	if (text.find('\0') != std::string::npos || text.find(':') != std::string::npos)
		return std::nullopt; // no streams
	if (text.empty())
		return SmbPath{".", 0};
	try {
		auto p = kolvar::cli::parse_share_path(text);
		return SmbPath{p.rel, p.twrp};
	} catch (const kolvar::cli::PathRefused &) {
		return std::nullopt;
	}
}

smb_filename *make_fname(MEM_CTX *ctx, const std::string &rel, NTTIME twrp)
{
	smb_filename *f = synthetic_smb_fname(ctx, rel.c_str(), nullptr, nullptr, twrp, 0);
	if (f == nullptr)
		throw std::bad_alloc();
	return f;
}

smb::FileAttrs attrs_of(const struct stat &st)
{
	smb::FileAttrs a;
	a.last_access = unix_timespec_to_nt_time(st.st_atim);
	a.last_write = unix_timespec_to_nt_time(st.st_mtim);
	a.change = unix_timespec_to_nt_time(st.st_ctim);
	// No birth time comes through stat: the older of change and modification.
	a.creation = std::min(a.last_write, a.change);
	a.directory = S_ISDIR(st.st_mode);
	// st_blocks counts units of 512 bytes, so a sparse file may report less allocation than its
	// size.
	a.allocation = a.directory ? 0 : static_cast<uint64_t>(st.st_blocks) * 512;
	a.end_of_file = a.directory ? 0 : static_cast<uint64_t>(st.st_size);
	a.attributes = a.directory ? smb::kAttrDirectory : smb::kAttrArchive;
	// Read-only means no write bit for anyone: 0444 qualifies, 0464 does not. set_basic clears the
	// same three bits.
	if ((st.st_mode & 0222) == 0)
		a.attributes |= smb::kAttrReadonly;
	a.links = static_cast<uint32_t>(st.st_nlink);
	a.index = st.st_ino;
	return a;
}

bool directory_empty(Tree &t, smb_filename *name)
{
	MEM_CTX *frame = memctx_new(nullptr);
	smb_Dir *dir = OpenDir(frame, t.host->conn(), name, nullptr, 0);
	bool empty = true;
	long offset = 0;
	char *talloced = nullptr;
	while (dir != nullptr && empty) {
		const char *entry = ReadDirName(dir, &offset, nullptr, &talloced);
		if (entry == nullptr)
			break;
		// Compared before talloced is freed, since entry may point into that memory.
		std::string_view n(entry);
		empty = n == "." || n == "..";
		memctx_free(talloced);
		talloced = nullptr;
	}
	memctx_free(frame);
	return empty;
}

bool names_open(Open &o)
{
	MEM_CTX *frame = memctx_new(nullptr);
	smb_filename *name = make_fname(frame, o.path, o.twrp);
	// Device and inode together identify the object; an inode number alone can repeat on another
	// file system.
	bool same = smb_vfs_call_lstat(top(o.tree), name) == 0 && name->st.st_dev == o.file_key.dev &&
		    name->st.st_ino == o.file_key.ino;
	memctx_free(frame);
	return same;
}

std::string parent_of(const std::string &rel)
{
	return kolvar::cli::parent_rel(rel);
}

std::string name_of(const std::string &rel)
{
	return kolvar::cli::last_component(rel);
}

} // namespace kolvard
