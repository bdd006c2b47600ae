// SRV_SNAPSHOT_ARRAY encoding.
#include "codec_snapshots.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace smb {
namespace {

constexpr size_t token_bytes = (kGmtTokenLength + 1) * 2; // UTF-16 with terminator

// The three counts for n tokens; whether the whole array fits max_output
// (and the tokens are to follow).
bool write_counts(Bytes &out, size_t n, uint32_t max_output)
{
	const uint32_t size = snapshot_array_size(n);
	const bool fits = kSnapshotArrayHeader + size <= max_output;
	Writer w(out);
	w.u32(static_cast<uint32_t>(n));
	w.u32(fits ? static_cast<uint32_t>(n) : 0);
	w.u32(size);
	return fits;
}

} // namespace

bool is_gmt_token(std::string_view t)
{
	static constexpr std::string_view shape = "@GMT-dddd.dd.dd-dd.dd.dd";
	if (t.size() != shape.size())
		return false;
	for (size_t i = 0; i < t.size(); i++) {
		bool ok = shape[i] == 'd' ? t[i] >= '0' && t[i] <= '9' : t[i] == shape[i];
		if (!ok)
			return false;
	}
	return true;
}

uint32_t snapshot_array_size(size_t n)
{
	// The count comes from a directory listing; clamp rather than wrap.
	constexpr size_t most = (std::numeric_limits<uint32_t>::max() - 2) / token_bytes;
	return static_cast<uint32_t>(std::min(n, most) * token_bytes + 2);
}

Bytes encode_snapshot_array(std::vector<std::string> tokens, uint32_t max_output)
{
	for (const std::string &t : tokens)
		if (!is_gmt_token(t))
			throw std::invalid_argument("not a @GMT token: " + t);
	// The fixed-width tokens sort by time as text.
	std::ranges::sort(tokens, std::greater<>());

	Bytes out;
	if (!write_counts(out, tokens.size(), max_output))
		return out;
	Writer w(out);
	for (const std::string &t : tokens) {
		w.utf16(t);
		w.u16(0);
	}
	w.u16(0);
	return out;
}

Bytes encode_snapshot_counts(uint32_t n, uint32_t max_output)
{
	if (!snapshot_counts_only(max_output))
		throw std::invalid_argument("room for tokens: the labels are needed");
	Bytes out;
	if (write_counts(out, n, max_output))
		Writer(out).u16(0); // no snapshots: the array is its terminator
	return out;
}

} // namespace smb
