// Previous-version tokens as SMB clients write them in a path component:
// "@GMT-YYYY.MM.DD-HH.MM.SS", a moment in UTC to the second.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kolvar::cli {

// Length of a token: "@GMT-" and "YYYY.MM.DD-HH.MM.SS".
inline constexpr std::size_t gmt_token_length = 24;

// The moment a token stands for, or nothing when text is not exactly one
// well-formed token of a real calendar date.
std::optional<time_t> parse_gmt_token(std::string_view text);

// The token of a moment (UTC).
std::string format_gmt_token(time_t when);

} // namespace kolvar::cli
