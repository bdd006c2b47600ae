// The share configuration: parsed with inih, held behind a reader-writer
// lock, and read by layers through lp_parm_const_string, whose texts are
// interned so they outlive any reload.
#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/param.h>

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

namespace kolvar::param {
namespace {

// inih splits "name = value" at the first '=' or ':'. Colons of a name
// are hidden behind this byte while inih parses, so "type:option" stays
// one name.
constexpr char kColonStandIn = '\x01';

// inih reads a line into a buffer of INI_MAX_LINE (200) bytes, fixed when
// it was built, and a path may be 4096 bytes. The value of a longer option
// line reaches inih as this byte and the value's number; the value itself
// is cut out here by inih's own rules and put back when inih hands the
// option over.
constexpr char kLongValueStandIn = '\x02';
// The longest line read at all: room for a 4096-byte path and more.
constexpr std::size_t kMaxLine = 16384;

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

std::string trim(std::string_view s)
{
	while (!s.empty() && is_blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_blank(s.back()))
		s.remove_suffix(1);
	return std::string(s);
}

// Lower case, no blanks at either end, inner runs of blanks folded to one.
std::string fold(std::string_view name)
{
	std::string out;
	bool gap = false;
	for (char c : name) {
		if (is_blank(c)) {
			gap = !out.empty();
			continue;
		}
		if (gap)
			out += ' ';
		gap = false;
		out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

struct Section {
	std::string name; // as first written
	std::unordered_map<std::string, std::string> options; // folded name -> value
};

struct Config {
	Section global{"global", {}};
	std::vector<Section> shares;
	std::string loaded_from;
	std::vector<std::string> long_values; // while parsing: values inih cannot hold

	Section *section(int snum)
	{
		if (snum == -1)
			return &global;
		if (snum >= 0 && static_cast<std::size_t>(snum) < shares.size())
			return &shares[static_cast<std::size_t>(snum)];
		return nullptr;
	}

	std::optional<int> find(std::string_view share) const
	{
		std::string key = fold(share);
		for (std::size_t i = 0; i < shares.size(); i++) {
			if (fold(shares[i].name) == key)
				return static_cast<int>(i);
		}
		return std::nullopt;
	}

	int add(std::string_view share)
	{
		if (auto n = find(share))
			return *n;
		shares.push_back({std::string(share), {}});
		return static_cast<int>(shares.size() - 1);
	}
};

std::shared_mutex config_mu;
Config config;

// Interned option texts; never released, so pointers handed out stay valid.
const char *intern(const std::string &text)
{
	static std::mutex mu;
	static auto *pool = new std::unordered_set<std::string>;
	std::lock_guard lock(mu);
	return pool->insert(text).first->c_str();
}

Section &section_or_throw(Config &c, int snum)
{
	Section *s = c.section(snum);
	if (!s)
		throw Error("no share with service number " + std::to_string(snum));
	return *s;
}

// The sections are read here, not by inih: it copies a section name into
// a buffer of 50 bytes, so the options of a longer one would land in a
// share of a cut name. Each header reaches inih as a short token instead,
// "[]" for the global section and "[N]" for share N.
std::string section_token(Config &c, std::string_view name)
{
	std::string folded = fold(name);
	if (folded.empty() || folded == "global")
		return "[]";
	return "[" + std::to_string(c.add(trim(name))) + "]";
}

Section *section_of_token(Config &c, std::string_view token)
{
	if (token.empty())
		return &c.global;
	int snum = -1;
	auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), snum);
	if (ec != std::errc() || end != token.data() + token.size() || snum < 0)
		return nullptr;
	return c.section(snum);
}

int on_line(void *user, const char *section, const char *name, const char *value)
{
	auto *c = static_cast<Config *>(user);
	Section *s = section_of_token(*c, section);
	std::string key(name);
	std::replace(key.begin(), key.end(), kColonStandIn, ':');
	key = fold(key);
	if (!s || key.empty())
		return 0;
	std::string_view v(value);
	if (!v.empty() && v.front() == kLongValueStandIn) {
		std::size_t index = 0;
		auto [end, ec] = std::from_chars(v.data() + 1, v.data() + v.size(), index);
		if (ec != std::errc() || end != v.data() + v.size() || index >= c->long_values.size())
			return 0;
		s->options[key] = c->long_values[index];
		return 1;
	}
	s->options[key] = value;
	return 1;
}

std::vector<std::string> split_lines(std::string_view text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t nl = text.find('\n', start);
		std::size_t end = nl == std::string_view::npos ? text.size() : nl;
		std::string line(text.substr(start, end - start));
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(std::move(line));
		if (nl == std::string_view::npos)
			break;
		start = nl + 1;
	}
	return lines;
}

// What inih skips before a line, tested as inih tests it.
bool is_space(char c)
{
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A line without what inih would skip before it: inih reads an indented
// line as the continuation of the previous value, which a share
// configuration never has.
std::string_view skip_space(std::string_view line)
{
	while (!line.empty() && is_space(line.front()))
		line.remove_prefix(1);
	return line;
}

[[noreturn]] void fail_at(std::string_view origin, std::size_t lineno, const std::string &what)
{
	throw Error(std::string(origin) + ":" + std::to_string(lineno) + ": " + what);
}

[[noreturn]] void malformed(std::string_view origin, std::size_t lineno, std::string_view line)
{
	fail_at(origin, lineno, "malformed line \"" + std::string(line) + "\"");
}

// An option's value as inih takes it from the text after '=': leading
// and trailing white space dropped, cut at an inline comment (a ';' after
// white space).
std::string inih_value(std::string_view text)
{
	text = skip_space(text);
	bool was_space = false;
	std::size_t end = 0;
	for (; end < text.size(); end++) {
		if (was_space && text[end] == ';')
			break;
		was_space = is_space(text[end]);
	}
	text = text.substr(0, end);
	while (!text.empty() && is_space(text.back()))
		text.remove_suffix(1);
	return std::string(text);
}

// The option line with its value replaced by a stand-in inih can hold.
std::string stash_long_value(Config &c, std::string_view line, std::size_t eq)
{
	c.long_values.push_back(inih_value(line.substr(eq + 1)));
	return std::string(line.substr(0, eq + 1)) + " " + kLongValueStandIn +
	       std::to_string(c.long_values.size() - 1);
}

// A line for inih: a header as its token, an option with the colons of its
// name hidden. A name holding the stand-in itself is refused, since it
// would come back with a colon in its place.
std::string prepare(Config &c, std::string_view line, std::string_view origin, std::size_t lineno)
{
	std::string_view p = skip_space(line);
	if (p.empty() || p[0] == ';' || p[0] == '#')
		return std::string(p);
	if (p[0] == '[') {
		std::size_t close = p.find(']');
		if (close == std::string_view::npos)
			malformed(origin, lineno, line);
		return section_token(c, p.substr(1, close - 1));
	}
	std::string out(p);
	auto name_end = out.begin() + static_cast<std::ptrdiff_t>(std::min(out.find('='), out.size()));
	if (std::find(out.begin(), name_end, kColonStandIn) != name_end ||
	    std::find(out.begin(), out.end(), kLongValueStandIn) != out.end())
		malformed(origin, lineno, line);
	std::replace(out.begin(), name_end, ':', kColonStandIn);
	if (out.size() + 2 > INI_MAX_LINE && name_end != out.end())
		out = stash_long_value(c, out, static_cast<std::size_t>(name_end - out.begin()));
	return out;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Config parse(std::string_view text, std::string_view origin)
{
	if (text.starts_with(kByteOrderMark))
		text.remove_prefix(kByteOrderMark.size());
	std::vector<std::string> lines = split_lines(text);
	Config c;
	// inih starts with a comment line of ours, so it never skips a
	// byte-order mark itself: the one the text may open with is gone.
	std::string prepared = ";\n";
	for (std::size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		// inih reads a text up to its first NUL; what follows would be lost.
		if (line.find('\0') != std::string::npos)
			fail_at(origin, i + 1, "NUL character in line");
		if (skip_space(line).size() > kMaxLine)
			fail_at(origin, i + 1, "line longer than " + std::to_string(kMaxLine) +
						       " characters");
		std::string ready = prepare(c, line, origin, i + 1);
		// inih reads lines in pieces of INI_MAX_LINE bytes; a longer one
		// would be split silently. Only a long name is left to make one.
		if (ready.size() + 2 > INI_MAX_LINE)
			fail_at(origin, i + 1, "option name longer than " +
						       std::to_string(INI_MAX_LINE - 8) + " characters");
		prepared += ready;
		prepared += '\n';
	}

	int rc = ini_parse_string(prepared.c_str(), on_line, &c);
	if (rc == -2)
		throw std::bad_alloc();
	if (rc > 1) {
		std::size_t lineno = static_cast<std::size_t>(rc) - 1;
		malformed(origin, lineno, lines[lineno - 1]);
	}
	if (rc != 0)
		throw Error(std::string(origin) + ": cannot parse");
	c.long_values.clear();
	return c;
}

void replace_with(Config &&c)
{
	std::unique_lock lock(config_mu);
	config = std::move(c);
}

} // namespace

void load_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw Error(path + ": cannot read: " + std::strerror(errno));
	// A directory opens, and reads as an empty configuration.
	struct stat st {};
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		throw Error(path + ": cannot read: " + std::strerror(EISDIR));
	std::ostringstream text;
	text << in.rdbuf();
	if (in.bad())
		throw Error(path + ": cannot read: " + std::strerror(errno));
	Config c = parse(text.str(), path);
	c.loaded_from = path;
	replace_with(std::move(c));
}

void load_string(std::string_view text, std::string_view origin)
{
	replace_with(parse(text, origin));
}

void reset()
{
	replace_with(Config{});
}

std::optional<int> service_number(std::string_view share)
{
	std::shared_lock lock(config_mu);
	return config.find(share);
}

int add_share(std::string_view share)
{
	std::unique_lock lock(config_mu);
	return config.add(share);
}

std::vector<std::string> share_names()
{
	std::shared_lock lock(config_mu);
	std::vector<std::string> names;
	for (const auto &s : config.shares)
		names.push_back(s.name);
	return names;
}

void set(int snum, std::string_view name, std::string_view value)
{
	std::unique_lock lock(config_mu);
	section_or_throw(config, snum).options[fold(name)] = std::string(value);
}

void unset(int snum, std::string_view name)
{
	std::unique_lock lock(config_mu);
	section_or_throw(config, snum).options.erase(fold(name));
}

std::optional<std::string> get(int snum, std::string_view name)
{
	std::string key = fold(name);
	std::shared_lock lock(config_mu);
	// An unknown service number reads the global section only.
	for (Section *s : {snum == -1 ? nullptr : config.section(snum), &config.global}) {
		if (!s)
			continue;
		auto it = s->options.find(key);
		if (it != s->options.end())
			return it->second;
	}
	return std::nullopt;
}

std::optional<bool> get_bool(int snum, std::string_view name)
{
	auto v = get(snum, name);
	if (!v)
		return std::nullopt;
	std::string t = fold(*v);
	if (t == "yes" || t == "true" || t == "1" || t == "on")
		return true;
	if (t == "no" || t == "false" || t == "0" || t == "off")
		return false;
	return std::nullopt;
}

std::vector<std::string> option_names(int snum)
{
	std::shared_lock lock(config_mu);
	std::vector<std::string> names;
	if (Section *s = config.section(snum))
		for (const auto &[name, value] : s->options)
			names.push_back(name);
	std::sort(names.begin(), names.end());
	return names;
}

std::string loaded_from()
{
	std::shared_lock lock(config_mu);
	return config.loaded_from;
}

} // namespace kolvar::param

namespace {

std::optional<std::string> parametric(int snum, const char *type, const char *option)
{
	if (!type || !option)
		return std::nullopt;
	return kolvar::param::get(snum, std::string(type) + ":" + option);
}

} // namespace

extern "C" {

const char *lp_parm_const_string(int snum, const char *type, const char *option, const char *def)
{
	const char *fallback = def ? def : "";
	try {
		if (auto v = parametric(snum, type, option))
			return kolvar::param::intern(*v);
	} catch (...) {
		// Out of memory: the default is the only answer left.
	}
	return fallback;
}

int lp_parm_bool(int snum, const char *type, const char *option, int def)
{
	if (!type || !option)
		return def;
	try {
		if (auto v = kolvar::param::get_bool(snum, std::string(type) + ":" + option))
			return *v ? 1 : 0;
	} catch (...) {
	}
	return def;
}

} // extern "C"
