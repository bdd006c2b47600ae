// A line typed to the shell, split as a POSIX shell splits it (without
// expansions): words at blanks, 'single' and "double" quotes, backslash
// escapes, $'...' with the C escapes kolvar uses to show names (so a name
// printed quoted can be typed back), ';' between commands, '#' to the end of
// the line at the start of a word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolvar::cli {

using Words = std::vector<std::string>;

// The commands of line, each its words; empty commands are left out.
// Throws UsageError on an unterminated quote.
std::vector<Words> split_commands(std::string_view line);

// word as it is typed back so that it splits into itself: the special
// characters escaped, one with control characters quoted as kolvar shows
// names ($'...'), the empty word as ''.
std::string quote_word(std::string_view word);

} // namespace kolvar::cli
