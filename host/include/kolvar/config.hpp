// The process-wide share configuration: an smb.conf-style file of a
// [global] section and share sections holding "name = value" lines, with
// parametric options written "type:name = value". lp_parm_const_string and
// the connection code read it.
//
// Option names are compared without case and with runs of blanks folded to
// one, as in smb.conf ("VFS  Objects" is "vfs objects").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvar::param {

// Replace the configuration with the contents of a file or a text. Throws
// kolvar::Error naming file and line for a malformed line, and for a file
// that cannot be read.
void load_file(const std::string &path);
void load_string(std::string_view text, std::string_view origin = "<config>");

// Forget every share and option.
void reset();

// The service number of a share (case-insensitive name), or nothing.
std::optional<int> service_number(std::string_view share);

// Add a share (or return the existing one's number).
int add_share(std::string_view share);

// The names of all shares, in the order they were defined.
std::vector<std::string> share_names();

// Set or clear an option of a share, or of the global section for -1.
void set(int snum, std::string_view name, std::string_view value);
void unset(int snum, std::string_view name);

// The share's own value, else the global one, else nothing.
std::optional<std::string> get(int snum, std::string_view name);
// The same as a boolean (yes/no, true/false, 1/0, on/off, any case);
// nothing when unset or not a boolean.
std::optional<bool> get_bool(int snum, std::string_view name);

// The folded names of the options a section sets itself (-1: [global]),
// sorted; empty for an unknown service number.
std::vector<std::string> option_names(int snum);

// The path of the file last loaded, empty for a text.
std::string loaded_from();

} // namespace kolvar::param
