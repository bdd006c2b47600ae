// Names as they are printed for a person. A name of the share is any
// bytes but '/' and NUL, so one holding a newline or an escape sequence
// could forge lines or colour a terminal; such a name is shown quoted the
// way GNU ls quotes it, $'...' with C escapes. Other names, and all JSON,
// stay exactly as they are.
#pragma once

#include <string>
#include <string_view>

namespace kolvar::cli {

// Whether text holds a control character (C0, DEL, or C1 as UTF-8).
bool needs_quoting(std::string_view text);

// text itself, or $'...' with every control character, backslash and
// quote escaped when it needs quoting.
std::string shown_name(std::string_view text);

} // namespace kolvar::cli
