// A path as the user names it on the command line, turned into what the
// host hands the chain: a name relative to the share root and a timewarp
// stamp taken from an @GMT token in any component (or from --at).
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include <kolvar/nttime.h>

namespace kolvar::cli {

// A path refused before any layer sees it: leaves the share, names two
// different moments, or a moment no previous version can have.
class PathRefused : public std::runtime_error {
public:
	explicit PathRefused(const std::string &why) : std::runtime_error(why) {}
};

struct SharePath {
	std::string shown;  // the text the user wrote, for messages
	std::string rel;    // normalised, relative to the share root; "." is the root
	std::string token;  // the @GMT token, empty for the live object
	time_t when = 0;    // the token's moment, 0 for the live object
	NTTIME twrp = 0;    // the stamp the record carries
	std::string selector;   // a version named by "@{NAME}" (snapshot name, latest,
	                    // latest~N, local time), to be looked up; empty else

	bool is_root() const { return rel == "."; }
	// shown, with " (version TOKEN)" when it names a previous version
	// without writing its token (given by --at, or a name for it).
	std::string described() const
	{
		if (token.empty() || shown.find(token) != std::string::npos)
			return shown;
		return shown + " (version " + token + ")";
	}
	bool is_previous_version() const { return twrp != 0; }
};

// Parse text (and the --at token, which may be empty). Removes every @GMT
// component and every "@{NAME}" one (kept in selector, to be looked up once
// connected; a path names one version at most), resolves "." and ".." without reaching any file system and
// refuses absolute paths, ".." above the root, tokens that disagree, and
// moments at or before 1970-01-01 00:00:00 UTC (those would read as "no
// previous version" further down and reach the live object). An empty path
// is refused too.
SharePath parse_share_path(std::string_view text, std::string_view at_token = {});

// The --at value checked on its own: its moment, or PathRefused.
time_t parse_at_token(std::string_view token);

// The live object of a path: the same name without stamp, shown as such.
SharePath live_of(const SharePath &path);

// rel joined with one more component (no checks: name comes from a listing).
// A directory shown as "" shows its children by their names alone.
SharePath child_of(const SharePath &dir, std::string_view name);

// The directory part of rel ("." for a top-level name) and the last component.
std::string parent_rel(std::string_view rel);
std::string last_component(std::string_view rel);

} // namespace kolvar::cli
