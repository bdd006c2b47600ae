/*
 * Parses a typed path into a name below the share root plus at most one version, working on text
 * alone. Components are sorted into names, tokens and selectors, the names are joined again, and
 * the stamp is set last from the moment found.
 */
#include "share_path.hpp"

#include <vector>

#include "gmt_token.hpp"

namespace kolvar::cli {
namespace {

std::string quoted(std::string_view text)
{
	return "'" + std::string(text) + "'";
}

// Record the moment of one token, refusing one that disagrees with an
// earlier one.
void take_moment(SharePath &path, std::string_view token, time_t when)
{
	// Moments are compared, not spellings, so the same token may appear twice or repeat the --at
	// value.
	if (!path.token.empty() && path.when != when)
		throw PathRefused("two different @GMT tokens: " + path.token + " and " +
				  std::string(token));
	if (when <= 0)
		throw PathRefused("no previous version is as old as " + std::string(token));
	path.token = format_gmt_token(when);
	path.when = when;
}

} // namespace

time_t parse_at_token(std::string_view token)
{
	auto when = parse_gmt_token(token);
	if (!when)
		throw PathRefused("not a previous-version token (want @GMT-YYYY.MM.DD-HH.MM.SS): " +
				  quoted(token));
	if (*when <= 0)
		throw PathRefused("no previous version is as old as " + std::string(token));
	return *when;
}

SharePath parse_share_path(std::string_view text, std::string_view at_token)
{
	SharePath path;
	path.shown = std::string(text);
	if (text.empty())
		throw PathRefused("empty path");
	if (text.front() == '/')
		throw PathRefused("absolute path; paths are relative to the share root");
	if (!at_token.empty())
		take_moment(path, at_token, parse_at_token(at_token));

	std::vector<std::string_view> parts;
	std::size_t start = 0;
	// With <= a trailing slash gives one last empty part, which is skipped: "a/" runs at start 0
	// and 2, then ends at 3.
	while (start <= text.size()) {
		std::size_t end = text.find('/', start);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view part = text.substr(start, end - start);
		start = end + 1;
		if (part.empty() || part == ".")
			continue;
		// Versions never enter parts, so ".." drops a name and keeps the version: "a/@GMT-.../.."
		// ends as the root at that moment.
		if (part == "..") {
			if (parts.empty())
				throw PathRefused("leaves the share ('..' above the share root)");
			parts.pop_back();
			continue;
		}
		if (auto when = parse_gmt_token(part)) {
			take_moment(path, part, *when);
			continue;
		}
		// The size test leaves "@{}" an ordinary name; "@{latest}" has 9 characters, so 6 are
		// taken from offset 2.
		if (part.size() > 3 && part.starts_with("@{") && part.ends_with('}')) {
			std::string_view selector = part.substr(2, part.size() - 3);
			if (!path.selector.empty() && path.selector != selector)
				throw PathRefused("two different versions: @{" + path.selector + "} and " +
						  std::string(part));
			path.selector = std::string(selector);
			continue;
		}
		parts.push_back(part);
	}

	for (auto part : parts) {
		if (!path.rel.empty())
			path.rel += '/';
		path.rel += part;
	}
	if (path.rel.empty())
		path.rel = ".";
	// Refused even if both mean one version, since the selector has not been looked up yet.
	if (!path.selector.empty() && !path.token.empty())
		throw PathRefused("two versions: @{" + path.selector + "} and " + path.token);
	if (path.when != 0)
		path.twrp = unix_to_nt_time(path.when);
	return path;
}

SharePath live_of(const SharePath &path)
{
	SharePath live = path;
	live.shown = path.rel;
	live.token.clear();
	live.when = 0;
	live.twrp = 0;
	return live;
}

SharePath child_of(const SharePath &dir, std::string_view name)
{
	// Copying dir carries its stamp and token over, so the child stays in the same version.
	SharePath child = dir;
	child.rel = dir.is_root() ? std::string(name) : dir.rel + "/" + std::string(name);
	child.shown = dir.shown.empty() ? std::string(name)
		      : dir.shown + (dir.shown.ends_with('/') ? "" : "/") + std::string(name);
	return child;
}

std::string parent_rel(std::string_view rel)
{
	// The root has no slash and is its own parent, so a climb must stop at "." itself.
	auto slash = rel.rfind('/');
	return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

std::string last_component(std::string_view rel)
{
	auto slash = rel.rfind('/');
	return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

} // namespace kolvar::cli
