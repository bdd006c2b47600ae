// Any attribute bytes through the birth-time reader. The layer below hands
// the input back as the value of the attribute, and refuses a buffer too
// small for it with ERANGE as a real attribute read does. The result is
// checked against an independent reading of the same bytes.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" {
#include "orvane_private.h"
}

#include "fuzz_check.hpp"

namespace {

std::string_view attribute_value;

ssize_t value_getxattr(vfs_handle_struct *, const smb_filename *, const char *name,
		       void *value, size_t size)
{
	if (std::strcmp(name, ORVANE_BTIME_XATTR) != 0) {
		errno = ENODATA;
		return -1;
	}
	if (size == 0)
		return static_cast<ssize_t>(attribute_value.size());
	if (attribute_value.size() > size) {
		errno = ERANGE;
		return -1;
	}
	std::memcpy(value, attribute_value.data(), attribute_value.size());
	return static_cast<ssize_t>(attribute_value.size());
}

struct Expected {
	int ret;
	time_t secs; // when ret is 0
};

// One number of decimal digits and nothing else; ERANGE beyond 64 bits.
int parse_number(std::string_view text, uint64_t *out)
{
	if (text.empty() || text[0] < '0' || text[0] > '9')
		return EINVAL;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
	if (ec == std::errc::result_out_of_range)
		return ERANGE;
	return end == text.data() + text.size() ? 0 : EINVAL;
}

// What the attribute value must yield: seconds, a '.', a fraction that
// counts for whole 2^30 only.
Expected expected_for(std::string_view value)
{
	if (value.size() > ORVANE_BTIME_BUF)
		return {-ERANGE, 0};
	if (value.empty() || value.size() >= ORVANE_BTIME_BUF - 1)
		return {-EINVAL, 0};
	std::string_view text = value.substr(0, value.find('\0'));
	std::size_t dot = text.find('.');
	if (dot == std::string_view::npos)
		return {-EINVAL, 0};
	uint64_t secs, frac;
	if (int err = parse_number(text.substr(0, dot), &secs))
		return {-err, 0};
	if (int err = parse_number(text.substr(dot + 1), &frac))
		return {-err, 0};
	int64_t extra = static_cast<int64_t>(frac) >> 30;
	return {0, static_cast<time_t>(secs + static_cast<uint64_t>(extra))};
}

const vfs_fn_pointers attribute_layer = [] {
	vfs_fn_pointers fns{};
	fns.getxattr_fn = value_getxattr;
	return fns;
}();
const vfs_fn_pointers empty_layer{};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	attribute_value = fuzz_text(data, size);

	vfs_handle_struct handles[2]{};
	handles[0].fns = &empty_layer;
	handles[0].next = &handles[1];
	handles[1].fns = &attribute_layer;
	handles[1].prev = &handles[0];
	char entry[] = ".snap/s1";
	smb_filename fname{};
	fname.base_name = entry;

	const time_t untouched = static_cast<time_t>(0x5a5a5a5a5a5a5a5aLL);
	time_t secs = untouched;
	int ret = orvane_get_btime(&handles[0], &fname, &secs);

	Expected want = expected_for(attribute_value);
	FUZZ_CHECK(ret == want.ret);
	if (ret == 0)
		FUZZ_CHECK(secs == want.secs);
	else
		FUZZ_CHECK(secs == untouched);
	return 0;
}
