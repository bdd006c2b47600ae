// Hex strings in and out, for the known-answer tables of the auth tests.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smb::test {

// Throws std::invalid_argument on an odd length or a character that is not a hex digit, so a
// mistyped table entry stops the test; empty text gives an empty vector.
inline std::vector<uint8_t> unhex(std::string_view s)
{
	auto nibble = [](char c) -> int {
		if (c >= '0' && c <= '9') return c - '0';
		if (c >= 'a' && c <= 'f') return c - 'a' + 10;
		if (c >= 'A' && c <= 'F') return c - 'A' + 10;
		throw std::invalid_argument("not a hex digit");
	};
	if (s.size() % 2)
		throw std::invalid_argument("odd hex length");
	std::vector<uint8_t> out;
	// The first digit of a pair is the high half: "4e" gives 4 << 4 | 14, which is 0x4e.
	for (size_t i = 0; i < s.size(); i += 2)
		out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
	return out;
}

inline std::string hex(std::span<const uint8_t> b)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (uint8_t x : b) {
		s += d[x >> 4];
		s += d[x & 15];
	}
	return s;
}

} // namespace smb::test
