// Applying the configuration's log options to the debug system.
#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/logging.hpp>

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace kolvar::log {
namespace {

// The numbers and classes below are read into plain ints, -1 for
// "cannot read": an empty std::optional<int> leaves its value unset, and
// gcc's optimised code compares that value before the flag, which memcheck
// reports although the result never depends on it.

// A non-negative decimal number, or -1.
int parse_number(std::string_view s)
{
	int v = 0;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	if (ec != std::errc() || end != s.data() + s.size() || v < 0)
		return -1;
	return v;
}

// A debug class by name or number, or -1.
int parse_class(std::string_view s)
{
	for (int c = 0; c < DBGC_MAX; c++) {
		if (s == class_name(c))
			return c;
	}
	int n = parse_number(s);
	return n < DBGC_MAX ? n : -1;
}

std::vector<std::string_view> words(std::string_view text)
{
	std::vector<std::string_view> out;
	std::size_t i = 0;
	while (i < text.size()) {
		std::size_t start = text.find_first_not_of(" \t,", i);
		if (start == std::string_view::npos)
			break;
		std::size_t end = text.find_first_of(" \t,", start);
		if (end == std::string_view::npos)
			end = text.size();
		out.push_back(text.substr(start, end - start));
		i = end;
	}
	return out;
}

[[noreturn]] void bad_level(std::string_view levels, std::string_view word)
{
	throw Error("log level \"" + std::string(levels) + "\": cannot read \"" +
		    std::string(word) + "\"");
}

} // namespace

void apply_levels(std::string_view levels)
{
	// Everything is read before anything is set.
	int all = 0;
	std::vector<std::pair<int, int>> pairs;
	for (std::string_view w : words(levels)) {
		std::size_t colon = w.find(':');
		if (colon == std::string_view::npos) {
			int n = parse_number(w);
			if (n < 0)
				bad_level(levels, w);
			all = n;
			continue;
		}
		int cls = parse_class(w.substr(0, colon));
		int n = parse_number(w.substr(colon + 1));
		if (cls < 0 || n < 0)
			bad_level(levels, w);
		pairs.emplace_back(cls, n);
	}
	reset_levels();
	debuglevel_set_class(DBGC_ALL, all);
	for (auto [cls, level] : pairs)
		debuglevel_set_class(cls, level);
}

void apply_options()
{
	if (auto levels = param::get(-1, "log level"))
		apply_levels(*levels);
	if (auto file = param::get(-1, "log file")) {
		int rc = debug_set_logfile(file->c_str());
		if (rc < 0)
			throw Error("log file \"" + *file + "\": " + std::strerror(-rc));
	}
}

} // namespace kolvar::log
