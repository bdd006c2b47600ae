/*
 * Moves integers, byte ranges and text between little-endian buffers and host values. The load and
 * store helpers work byte by byte, so host byte order and alignment do not matter, but they check
 * no bounds. Reader's integer reads go through its bytes(), which does the check and advances the
 * position; Writer's integers and text end in its own bytes(), appending to the caller's vector.
 * The text converters differ in strictness: decoding UTF-16 throws on bad input, encoding to it
 * substitutes.
 */
#include "wire.hpp"

namespace smb {

uint16_t load16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// load16's result promotes to int, so the cast comes first: shifting a high half of 0x8000 or more
// by 16 would overflow it.
uint32_t load32(const uint8_t *p) { return load16(p) | static_cast<uint32_t>(load16(p + 2)) << 16; }
uint64_t load64(const uint8_t *p) { return load32(p) | static_cast<uint64_t>(load32(p + 4)) << 32; }
void store16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void store32(uint8_t *p, uint32_t v) { store16(p, static_cast<uint16_t>(v)); store16(p + 2, static_cast<uint16_t>(v >> 16)); }
void store64(uint8_t *p, uint64_t v) { store32(p, static_cast<uint32_t>(v)); store32(p + 4, static_cast<uint32_t>(v >> 32)); }

ByteView Reader::bytes(size_t n)
{
	if (n > left())
		throw DecodeError("truncated field");
	ByteView v = buf_.subspan(pos_, n);
	pos_ += n;
	return v;
}

uint8_t Reader::u8() { return bytes(1)[0]; }
uint16_t Reader::u16() { return load16(bytes(2).data()); }
uint32_t Reader::u32() { return load32(bytes(4).data()); }
uint64_t Reader::u64() { return load64(bytes(8).data()); }

void Reader::seek(size_t pos)
{
	if (pos > buf_.size())
		throw DecodeError("offset beyond the buffer");
	pos_ = pos;
}

ByteView Reader::at(size_t off, size_t len) const
{
	if (len == 0)
		return {};
	// Comparing len with what remains after off avoids a sum that could wrap: in 64 bytes, off 60
	// and len 8 fail because 8 > 4. The read position stays where it was.
	if (off > buf_.size() || len > buf_.size() - off)
		throw DecodeError("buffer beyond the message");
	return buf_.subspan(off, len);
}

void Writer::u16(uint16_t v)
{
	uint8_t b[2];
	store16(b, v);
	bytes(b);
}

void Writer::u32(uint32_t v)
{
	uint8_t b[4];
	store32(b, v);
	bytes(b);
}

void Writer::u64(uint64_t v)
{
	uint8_t b[8];
	store64(b, v);
	bytes(b);
}

void Writer::align(size_t n)
{
	while (out_.size() % n != 0)
		out_.push_back(0);
}

// The bytes being patched must have been written already; patching overwrites in place and does
// not grow the vector.
void Writer::patch16(size_t at, uint16_t v) { store16(out_.data() + at, v); }
void Writer::patch32(size_t at, uint32_t v) { store32(out_.data() + at, v); }

size_t Writer::utf16(std::string_view text)
{
	Bytes b = utf8_to_utf16(text);
	bytes(b);
	return b.size();
}

std::string utf16_to_utf8(ByteView bytes)
{
	if (bytes.size() % 2 != 0)
		throw DecodeError("odd UTF-16 length");
	std::string out;
	out.reserve(bytes.size() / 2);
	for (size_t i = 0; i < bytes.size(); i += 2) {
		uint32_t c = load16(bytes.data() + i);
		if (c >= 0xD800 && c <= 0xDBFF) {
			if (i + 4 > bytes.size())
				throw DecodeError("lone surrogate");
			uint32_t lo = load16(bytes.data() + i + 2);
			if (lo < 0xDC00 || lo > 0xDFFF)
				throw DecodeError("lone surrogate");
			// Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
			// extra i += 2 then steps over the low half.
			c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
			i += 2;
		} else if (c >= 0xDC00 && c <= 0xDFFF) {
			throw DecodeError("lone surrogate");
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xC0 | c >> 6);
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xE0 | c >> 12);
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | c >> 18);
			out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
			out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return out;
}

namespace {

// The code point starting at text[i] and its length; invalid bytes are Latin-1.
std::pair<uint32_t, size_t> next_code_point(std::string_view text, size_t i)
{
	auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
	uint8_t c = b(i);
	size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
	// A stray lead, or a sequence cut off or broken below, yields its first byte alone with length
	// 1, so the caller still advances and looks at the next byte afresh.
	if (len <= 1 || i + len > text.size())
		return {c, 1};
	uint32_t cp = c & (0x7F >> len);
	for (size_t k = 1; k < len; k++) {
		if ((b(i + k) & 0xC0) != 0x80)
			return {c, 1};
		cp = cp << 6 | (b(i + k) & 0x3F);
	}
	return {cp, len};
}

} // namespace

Bytes utf8_to_utf16(std::string_view text)
{
	Bytes out;
	out.reserve(text.size() * 2);
	auto put = [&](uint32_t u) {
		out.push_back(static_cast<uint8_t>(u));
		out.push_back(static_cast<uint8_t>(u >> 8));
	};
	for (size_t i = 0; i < text.size();) {
		auto [cp, len] = next_code_point(text, i);
		i += len;
		// Four-byte forms can carry values up to 0x1FFFFF; beyond 0x10FFFF no surrogate pair
		// exists, so the single unit 0xFFFD stands in.
		if (cp >= 0x10000 && cp <= 0x10FFFF) {
			cp -= 0x10000;
			put(0xD800 + (cp >> 10));
			put(0xDC00 + (cp & 0x3FF));
		} else {
			put(cp > 0x10FFFF ? 0xFFFD : cp);
		}
	}
	return out;
}

} // namespace smb
