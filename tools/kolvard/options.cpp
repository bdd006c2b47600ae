/*
 * Turns configuration parameters into the option structs the daemon works with, and checks a user
 * against a share's list. Server options are read with service number -1, share options with the
 * share's own number. A parameter that is not set leaves the struct's default in place. Malformed
 * booleans, numbers and encryption words throw kolvar::Error naming the parameter, so a typing
 * error in them is reported and does not pass as a default.
 */
#include "options.hpp"

#include <charconv>
#include <strings.h>

#include <kolvar/config.hpp>
#include <kolvar/error.hpp>

namespace kolvard {
namespace {

using kolvar::param::get;

bool parse_bool(const std::string &name, const std::string &v)
{
	for (const char *t : {"yes", "true", "1", "on"})
		if (strcasecmp(v.c_str(), t) == 0)
			return true;
	for (const char *f : {"no", "false", "0", "off"})
		if (strcasecmp(v.c_str(), f) == 0)
			return false;
	throw kolvar::Error("\"" + name + "\": not a boolean: " + v);
}

// The whole text must be digits: "12k" stops at the k and is refused, as are signs, blanks and
// values too large for the type. The range is tested on the wide value before the cast, so port
// 65537 is an error and does not wrap to 1.
template <typename T> T parse_number(const std::string &name, const std::string &v, T lo, T hi)
{
	unsigned long long n = 0;
	auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
	if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi)
		throw kolvar::Error("\"" + name + "\": not a number from " + std::to_string(lo) + " to " +
				    std::to_string(hi) + ": " + v);
	return static_cast<T>(n);
}

Encrypt parse_encrypt(const std::string &v)
{
	if (strcasecmp(v.c_str(), "required") == 0 || strcasecmp(v.c_str(), "mandatory") == 0)
		return Encrypt::required;
	if (strcasecmp(v.c_str(), "desired") == 0 || strcasecmp(v.c_str(), "if_required") == 0)
		return Encrypt::desired;
	if (strcasecmp(v.c_str(), "off") == 0 || strcasecmp(v.c_str(), "no") == 0 ||
	    strcasecmp(v.c_str(), "disabled") == 0 || strcasecmp(v.c_str(), "default") == 0)
		return Encrypt::off;
	throw kolvar::Error("\"smb encrypt\": one of off, desired, required: " + v);
}

// Runs of blanks, tabs and commas count as one separator, so no empty items arise: "ann, bob"
// gives "ann" (0 to 5) and "bob" (6 to 9 after the comma and blank are skipped). A name cannot
// contain a blank, as there is no quoting.
std::vector<std::string> split_list(const std::string &text)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t start = text.find_first_not_of(" \t,", pos);
		if (start == std::string::npos)
			break;
		size_t end = text.find_first_of(" \t,", start);
		if (end == std::string::npos)
			end = text.size();
		out.push_back(text.substr(start, end - start));
		pos = end;
	}
	return out;
}

} // namespace

ServerOptions load_server_options()
{
	ServerOptions o;
	if (auto v = get(-1, "smb listen"))
		o.listen = *v;
	if (auto v = get(-1, "smb port"))
		o.port = parse_number<uint16_t>("smb port", *v, 1, 65535);
	if (auto v = get(-1, "smb credentials file"))
		o.credentials_file = *v;
	// Unlike the boolean parameters, this accepts any word: all but these two mean signing is not
	// required.
	if (auto v = get(-1, "server signing"))
		o.signing_required = strcasecmp(v->c_str(), "mandatory") == 0 ||
				     strcasecmp(v->c_str(), "required") == 0;
	if (auto v = get(-1, "smb encrypt"))
		o.encrypt = parse_encrypt(*v);
	if (auto v = get(-1, "map to guest"))
		o.map_to_guest = strcasecmp(v->c_str(), "bad user") == 0;
	if (auto v = get(-1, "guest account"))
		o.guest_account = *v;
	if (auto v = get(-1, "netbios name"))
		o.netbios_name = *v;
	if (auto v = get(-1, "workgroup"))
		o.workgroup = *v;
	if (auto v = get(-1, "server multi channel support"))
		o.multi_channel = parse_bool("server multi channel support", *v);
	if (auto v = get(-1, "max connections"))
		o.max_connections = parse_number<unsigned>("max connections", *v, 1, 1u << 20);
	if (auto v = get(-1, "smb max credits"))
		o.max_credits = parse_number<unsigned>("smb max credits", *v, 16, 8192);
	// From 64 KiB to 8 MiB. At the lower bound itself, handle_negotiate does not offer large
	// transfers.
	if (auto v = get(-1, "smb max io size"))
		o.max_io = parse_number<uint32_t>("smb max io size", *v, 65536, 8u << 20);
	if (auto v = get(-1, "smb idle timeout"))
		o.idle_seconds = parse_number<unsigned>("smb idle timeout", *v, 0, 1u << 30);
	if (auto v = get(-1, "smb max sessions"))
		o.max_sessions = parse_number<unsigned>("smb max sessions", *v, 1, 1u << 16);
	if (auto v = get(-1, "smb max open files"))
		o.max_opens = parse_number<unsigned>("smb max open files", *v, 16, 1u << 20);
	if (auto v = get(-1, "smb311 lenient preauth"))
		o.lenient_preauth = parse_bool("smb311 lenient preauth", *v);
	// The one parameter that must be set; loading fails without it.
	if (o.credentials_file.empty())
		throw kolvar::Error("\"smb credentials file\" is not set");
	return o;
}

ShareOptions load_share_options(const std::string &share)
{
	ShareOptions s;
	// An unknown share is no error here: the caller gets the untouched defaults, with neither
	// number nor name filled in.
	auto snum = kolvar::param::service_number(share);
	if (!snum)
		return s;
	s.snum = *snum;
	s.name = share;
	// The client may write the name in another case; the configuration's spelling replaces it.
	for (const auto &n : kolvar::param::share_names())
		if (strcasecmp(n.c_str(), share.c_str()) == 0)
			s.name = n;
	// "read only" wins when both are set, and "writeable" is then not even parsed. Its sense is
	// the opposite, so "writeable = yes" gives read_only false.
	if (auto v = get(s.snum, "read only"))
		s.read_only = parse_bool("read only", *v);
	else if (auto w = get(s.snum, "writeable"))
		s.read_only = !parse_bool("writeable", *w);
	if (auto v = get(s.snum, "valid users"))
		s.valid_users = split_list(*v);
	if (auto v = get(s.snum, "guest ok"))
		s.guest_ok = parse_bool("guest ok", *v);
	if (auto v = get(s.snum, "smb encrypt"))
		s.encrypt = parse_encrypt(*v);
	return s;
}

// An empty list admits everyone. Otherwise an entry must equal the whole user name, ignoring case.
bool user_allowed(const ShareOptions &share, const std::string &user)
{
	if (share.valid_users.empty())
		return true;
	for (const auto &u : share.valid_users)
		if (strcasecmp(u.c_str(), user.c_str()) == 0)
			return true;
	return false;
}

} // namespace kolvard
