// Log settings from the configuration: the global options "log level"
// ("3", or a list such as "1 vfs:10" of class:level pairs, a bare number
// meaning every class) and "log file".
#pragma once

#include <string>
#include <string_view>

namespace kolvar::log {

// Apply "log level" and "log file" from the global section; an option that
// is unset changes nothing. Throws kolvar::Error for a malformed level or
// a log file that cannot be opened.
void apply_options();

// Apply a level list such as "1 vfs:10": every class falls back to the
// first bare number (0 when there is none), then the pairs are set.
// Classes are named "all", "vfs" or by number. Throws kolvar::Error.
void apply_levels(std::string_view levels);

// Every class back to following "all", and "all" back to 0.
void reset_levels();

// The name a record header shows for a class: "all", "vfs" or its number.
std::string class_name(int cls);

} // namespace kolvar::log
