/*
 * Makes names printable by scanning their bytes for control characters. A name without any is
 * returned unchanged; otherwise it is rebuilt inside $'...', with short escapes where they exist
 * and octal for the other controls. Remaining bytes are copied as they are, which keeps other
 * UTF-8 text readable.
 */
#include "names.hpp"

#include <cstdio>

namespace kolvar::cli {
namespace {

bool is_c0(unsigned char ch)
{
	return ch < 0x20 || ch == 0x7f;
}

// A C1 control in UTF-8: U+0080..U+009F, encoded 0xC2 0x80..0x9F.
bool is_c1_at(std::string_view text, std::size_t i)
{
	return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
	       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
	       static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void octal_escape(std::string &out, unsigned char ch)
{
	char buf[8];
	// Always three digits, so a digit that follows in the name is not read as part of the escape:
	// byte 1 then '2' gives \0012.
	snprintf(buf, sizeof buf, "\\%03o", ch);
	out += buf;
}

} // namespace

bool needs_quoting(std::string_view text)
{
	for (std::size_t i = 0; i < text.size(); i++)
		if (is_c0(static_cast<unsigned char>(text[i])) || is_c1_at(text, i))
			return true;
	return false;
}

std::string shown_name(std::string_view text)
{
	if (!needs_quoting(text))
		return std::string(text);
	std::string out = "$'";
	for (std::size_t i = 0; i < text.size(); i++) {
		auto ch = static_cast<unsigned char>(text[i]);
		switch (ch) {
		case '\n': out += "\\n"; continue;
		case '\t': out += "\\t"; continue;
		case '\r': out += "\\r"; continue;
		case '\033': out += "\\e"; continue;
		case '\\': out += "\\\\"; continue;
		case '\'': out += "\\'"; continue;
		default: break;
		}
		if (is_c0(ch)) {
			octal_escape(out, ch);
		} else if (is_c1_at(text, i)) {
			octal_escape(out, ch);
			// Advancing i consumes the second byte of the pair, so the loop does not visit it
			// again.
			octal_escape(out, static_cast<unsigned char>(text[++i]));
		} else {
			out += static_cast<char>(ch);
		}
	}
	return out + "'";
}

} // namespace kolvar::cli
