// Any text through the share configuration parser. A text is either
// refused with kolvar::Error or loaded; a loaded one holds exactly the
// shares its section headers name, each found again by its own name.
// Headers are found as inih would find any line: after every white-space
// character.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/param.h>

#include "fuzz_check.hpp"

namespace {

// What may stand before a header: every white-space character.
std::string_view skip_space(std::string_view s)
{
	while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
		s.remove_prefix(1);
	return s;
}

std::string_view trim_blanks(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// The names between '[' and the first ']' of each header line; a UTF-8
// byte-order mark may open the text.
std::vector<std::string> header_names(std::string_view text)
{
	std::vector<std::string> names;
	if (text.starts_with("\xEF\xBB\xBF"))
		text.remove_prefix(3);
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t nl = text.find('\n', start);
		std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
		if (line.ends_with('\r'))
			line.remove_suffix(1);
		line = skip_space(line);
		std::size_t close = line.find(']');
		if (!line.empty() && line[0] == '[' && close != std::string_view::npos)
			names.emplace_back(trim_blanks(line.substr(1, close - 1)));
		if (nl == std::string_view::npos)
			break;
		start = nl + 1;
	}
	return names;
}

bool is_global(std::string_view name)
{
	constexpr std::string_view global = "global";
	if (name.size() != global.size())
		return false;
	for (std::size_t i = 0; i < name.size(); i++) {
		if (std::tolower(static_cast<unsigned char>(name[i])) != global[i])
			return false;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text = fuzz_text(data, size);
	try {
		kolvar::param::load_string(text, "<fuzz>");
	} catch (const kolvar::Error &) {
		return 0;
	}

	std::vector<std::string> shares = kolvar::param::share_names();
	std::vector<std::string> headers = header_names(text);
	for (std::size_t i = 0; i < shares.size(); i++) {
		int snum = static_cast<int>(i);
		FUZZ_CHECK(kolvar::param::service_number(shares[i]) == snum);
		bool declared = false;
		for (const std::string &h : headers)
			declared = declared || kolvar::param::service_number(h) == snum;
		FUZZ_CHECK(declared);
		// What a layer reads: always a text, the default when unset.
		FUZZ_CHECK(lp_parm_const_string(snum, "ceph", "snapdir", ".snap") != nullptr);
		int b = lp_parm_bool(snum, "orvane", "flag", 7);
		FUZZ_CHECK(b == 0 || b == 1 || b == 7);
	}
	// And every header but the global one's defines a share, options or not.
	for (const std::string &h : headers) {
		if (!h.empty() && !is_global(h))
			FUZZ_CHECK(kolvar::param::service_number(h).has_value());
	}
	return 0;
}
