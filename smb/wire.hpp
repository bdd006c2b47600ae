// Bounded little-endian reading and writing of SMB2 structures. A Reader
// never reads past the span it was given: every read is checked and a
// short buffer throws DecodeError, so a decoder reads like the structure's
// table and cannot overrun by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smb {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A packet or field that does not fit its buffer or breaks the structure's rules.
class DecodeError : public std::runtime_error {
public:
	explicit DecodeError(const std::string &what) : std::runtime_error(what) {}
};

class Reader {
public:
	explicit Reader(ByteView buf) : buf_(buf) {}

	uint8_t u8();
	uint16_t u16();
	uint32_t u32();
	uint64_t u64();
	ByteView bytes(size_t n);
	void skip(size_t n) { (void)bytes(n); }
	// Move to an absolute position within the buffer.
	void seek(size_t pos);
	size_t pos() const { return pos_; }
	size_t left() const { return buf_.size() - pos_; }
	ByteView whole() const { return buf_; }

	// The len bytes at absolute offset off of the buffer; len 0 gives an
	// empty view whatever the offset (clients send offset 0 with no data).
	ByteView at(size_t off, size_t len) const;

private:
	ByteView buf_;
	size_t pos_ = 0;
};

class Writer {
public:
	explicit Writer(Bytes &out) : out_(out) {}

	void u8(uint8_t v) { out_.push_back(v); }
	void u16(uint16_t v);
	void u32(uint32_t v);
	void u64(uint64_t v);
	void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
	void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
	// Pad with zeros to a multiple of n from the start of the buffer.
	void align(size_t n);
	size_t pos() const { return out_.size(); }
	void patch16(size_t at, uint16_t v);
	void patch32(size_t at, uint32_t v);
	// UTF-8 text as UTF-16LE without terminator; the number of bytes written.
	size_t utf16(std::string_view text);

private:
	Bytes &out_;
};

// UTF-16LE bytes to UTF-8; an odd length or a lone surrogate throws DecodeError.
std::string utf16_to_utf8(ByteView bytes);
// UTF-8 to UTF-16LE; invalid UTF-8 bytes are taken as Latin-1.
Bytes utf8_to_utf16(std::string_view text);

uint16_t load16(const uint8_t *p);
uint32_t load32(const uint8_t *p);
uint64_t load64(const uint8_t *p);
void store16(uint8_t *p, uint16_t v);
void store32(uint8_t *p, uint32_t v);
void store64(uint8_t *p, uint64_t v);

} // namespace smb
