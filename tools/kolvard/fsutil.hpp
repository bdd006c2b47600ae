// Small bridges between the protocol's view of files and the chain's:
// names, path records, and the attributes a stat reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <kolvar/vfs.h>
#include <smb/codec_file.hpp>

#include "state.hpp"

namespace kolvard {

// A client's name ("dir\\file", "" for the root) as a path relative to the
// share root with its timewarp stamp; nothing for a name that leaves the
// share or is malformed.
struct SmbPath {
	std::string rel; // "." for the root
	NTTIME twrp = 0;
};
std::optional<SmbPath> parse_smb_path(std::string_view name);

// A path record owned by ctx; throws std::bad_alloc.
smb_filename *make_fname(MEM_CTX *ctx, const std::string &rel, NTTIME twrp);

smb::FileAttrs attrs_of(const struct stat &st);

inline vfs_handle_struct *top(Tree &t) { return t.host->top(); }
inline files_struct *cwd(Tree &t) { return t.host->conn()->cwd_fsp; }

// Whether a directory holds nothing but "." and ".." (true when it cannot
// be read: the removal then reports its own failure).
bool directory_empty(Tree &t, smb_filename *dir);

// Whether the open's name still leads to the object it opened: a rename or
// removal since (by this client, another or a local user) leaves another
// object there, or none. A change by name must not reach that other object.
bool names_open(Open &o);

// rel's parent directory ("." at the top) and its last component.
std::string parent_of(const std::string &rel);
std::string name_of(const std::string &rel);

} // namespace kolvard
