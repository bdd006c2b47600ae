// Any command-line path (and --at token) through the CLI's path parsing.
// The input is the path, optionally followed by a newline and the --at
// token. A path is either refused with PathRefused or comes out as a
// normalised name inside the share with a consistent stamp.
#include <string>
#include <string_view>

#include <kolvar/nttime.h>

#include "fuzz_check.hpp"
#include "gmt_token.hpp"
#include "share_path.hpp"

using namespace kolvar::cli;

namespace {

// A token that parses stands for exactly one text: the one it formats back
// to. Moments before 1970 are left out: no previous version has one, and
// "%Y" writes years before 1000 with fewer than four digits.
void check_token(std::string_view text)
{
	if (auto when = parse_gmt_token(text)) {
		FUZZ_CHECK(text.size() == gmt_token_length);
		if (*when > 0)
			FUZZ_CHECK(format_gmt_token(*when) == text);
	}
}

// rel names something inside the share: "." or components that are neither
// empty, ".", "..", nor a previous-version token.
void check_rel(const std::string &rel)
{
	FUZZ_CHECK(!rel.empty());
	if (rel == ".")
		return;
	std::size_t start = 0;
	while (start <= rel.size()) {
		std::size_t end = rel.find('/', start);
		if (end == std::string::npos)
			end = rel.size();
		std::string_view part = std::string_view(rel).substr(start, end - start);
		FUZZ_CHECK(!part.empty() && part != "." && part != "..");
		FUZZ_CHECK(!parse_gmt_token(part));
		start = end + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view input = fuzz_text(data, size);
	std::size_t nl = input.find('\n');
	std::string_view text = input.substr(0, nl);
	std::string_view at = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
	check_token(text);
	check_token(at);

	SharePath path;
	try {
		path = parse_share_path(text, at);
	} catch (const PathRefused &) {
		return 0;
	}

	FUZZ_CHECK(path.shown == text);
	check_rel(path.rel);
	FUZZ_CHECK(path.token.empty() == (path.when == 0));
	FUZZ_CHECK((path.twrp == 0) == (path.when == 0));
	if (path.when != 0) {
		FUZZ_CHECK(path.when > 0);
		FUZZ_CHECK(parse_gmt_token(path.token) == path.when);
		FUZZ_CHECK(nt_time_to_unix(path.twrp) == path.when);
	}
	if (!at.empty())
		FUZZ_CHECK(path.when == parse_at_token(at));

	// The normalised name is a fixed point and splits back into itself.
	SharePath again = parse_share_path(path.rel);
	FUZZ_CHECK(again.rel == path.rel && again.twrp == 0);
	SharePath child = child_of(live_of(path), "x");
	FUZZ_CHECK(child.rel == (path.is_root() ? "x" : path.rel + "/x") && child.twrp == 0);
	if (!path.is_root()) {
		std::string parent = parent_rel(path.rel);
		std::string last = last_component(path.rel);
		FUZZ_CHECK((parent == "." ? last : parent + "/" + last) == path.rel);
	}
	return 0;
}
