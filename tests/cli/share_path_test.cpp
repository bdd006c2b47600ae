// The path and @GMT token parsing the program applies before any layer
// runs: what the chain is handed, and what is refused.
#include <gtest/gtest.h>

#include "gmt_token.hpp"
#include "names.hpp"
#include "share_path.hpp"

using namespace kolvar::cli;

namespace {

struct TokenCase {
	const char *text;
	bool valid;
	time_t when;
};

// 1700000000 is 2023-11-14 22:13:20 UTC.
const TokenCase token_cases[] = {
	{"@GMT-2023.11.14-22.13.20", true, 1700000000},
	{"@GMT-2024.02.29-00.00.00", true, 1709164800},  // leap day
	{"@GMT-1970.01.01-00.00.01", true, 1},
	{"@GMT-2023.02.29-00.00.00", false, 0},          // no such day
	{"@GMT-2100.02.29-00.00.00", false, 0},          // century, not leap
	{"@GMT-2023.13.01-00.00.00", false, 0},
	{"@GMT-2023.11.14-24.00.00", false, 0},
	{"@GMT-2023.11.14-22.60.00", false, 0},
	{"@GMT-2023.11.14-22.13.2", false, 0},           // short
	{"@GMT-2023.11.14-22.13.200", false, 0},         // long
	{"@GMT-2023-11-14-22.13.20", false, 0},          // wrong separators
	{"@gmt-2023.11.14-22.13.20", false, 0},
	{"@GMT-2023.11.1a-22.13.20", false, 0},
	{"@GMT-+023.11.14-22.13.20", false, 0},
	{"", false, 0},
};

TEST(CoreToken, ParsesExactlyTheTokenForm)
{
	for (const auto &c : token_cases) {
		SCOPED_TRACE(c.text);
		auto when = parse_gmt_token(c.text);
		ASSERT_EQ(when.has_value(), c.valid);
		if (c.valid) {
			EXPECT_EQ(*when, c.when);
			EXPECT_EQ(format_gmt_token(*when), c.text);
		}
	}
}

struct PathCase {
	const char *text;
	const char *at;
	const char *rel;    // nullptr: refused
	time_t when;
};

const PathCase path_cases[] = {
	{"docs/report.txt", "", "docs/report.txt", 0},
	{"docs//./report.txt/", "", "docs/report.txt", 0},
	{".", "", ".", 0},
	{"docs/..", "", ".", 0},
	{"docs/../top.txt", "", "top.txt", 0},
	{"@GMT-2023.11.14-22.13.20/docs/report.txt", "", "docs/report.txt", 1700000000},
	{"docs/@GMT-2023.11.14-22.13.20/report.txt", "", "docs/report.txt", 1700000000},
	{"docs/report.txt/@GMT-2023.11.14-22.13.20", "", "docs/report.txt", 1700000000},
	{"@GMT-2023.11.14-22.13.20", "", ".", 1700000000},
	// the same moment twice is one moment
	{"@GMT-2023.11.14-22.13.20/docs/@GMT-2023.11.14-22.13.20", "", "docs", 1700000000},
	{"docs/report.txt", "@GMT-2023.11.14-22.13.20", "docs/report.txt", 1700000000},
	{"docs/@GMT-2023.11.14-22.13.20/x", "@GMT-2023.11.14-22.13.20", "docs/x", 1700000000},
	// a malformed token is an ordinary name
	{"docs/@GMT-2023.02.30-00.00.00", "", "docs/@GMT-2023.02.30-00.00.00", 0},
	// refused
	{"", "", nullptr, 0},
	{"/etc/passwd", "", nullptr, 0},
	{"..", "", nullptr, 0},
	{"../share/x", "", nullptr, 0},
	{"docs/../../x", "", nullptr, 0},
	{"@GMT-2023.11.14-22.13.20/..", "", nullptr, 0},
	{"@GMT-2023.11.14-22.13.20/a/@GMT-2023.11.14-22.13.21", "", nullptr, 0},
	{"docs/@GMT-2023.11.14-22.13.21/x", "@GMT-2023.11.14-22.13.20", nullptr, 0},
	{"docs", "bogus", nullptr, 0},
	// time 0 would reach the live object as "no previous version"
	{"@GMT-1970.01.01-00.00.00/docs", "", nullptr, 0},
	{"docs", "@GMT-1969.12.31-23.59.59", nullptr, 0},
	{"@GMT-1601.01.01-00.00.00/docs", "", nullptr, 0},
};

TEST(CorePath, NormalisesAndTakesTheStamp)
{
	for (const auto &c : path_cases) {
		SCOPED_TRACE(std::string(c.text) + " --at " + c.at);
		if (c.rel == nullptr) {
			EXPECT_THROW(parse_share_path(c.text, c.at), PathRefused);
			continue;
		}
		SharePath p = parse_share_path(c.text, c.at);
		EXPECT_EQ(p.rel, c.rel);
		EXPECT_EQ(p.shown, c.text);
		EXPECT_EQ(p.when, c.when);
		EXPECT_EQ(p.twrp, c.when ? unix_to_nt_time(c.when) : 0u);
		EXPECT_EQ(nt_time_to_unix(p.twrp), c.when);
		EXPECT_EQ(p.is_previous_version(), c.when != 0);
	}
}

TEST(CorePath, ChildrenAndLiveObjectKeepTheStamp)
{
	SharePath dir = parse_share_path("docs/@GMT-2023.11.14-22.13.20");
	SharePath child = child_of(dir, "sub");
	EXPECT_EQ(child.rel, "docs/sub");
	EXPECT_EQ(child.twrp, dir.twrp);
	EXPECT_EQ(child.shown, "docs/@GMT-2023.11.14-22.13.20/sub");
	EXPECT_EQ(child_of(parse_share_path("."), "top.txt").rel, "top.txt");

	SharePath live = live_of(child);
	EXPECT_EQ(live.rel, "docs/sub");
	EXPECT_EQ(live.twrp, 0u);
	EXPECT_EQ(live.shown, "docs/sub");

	EXPECT_EQ(parent_rel("docs/sub/f"), "docs/sub");
	EXPECT_EQ(parent_rel("f"), ".");
	EXPECT_EQ(last_component("docs/sub/f"), "f");
}

// A version named other than by its token is kept for the lookup that
// needs the share; a path names one version at most.
TEST(CorePath, NamedVersionsAreKeptToLookUp)
{
	struct Case {
		const char *text;
		const char *rel;  // nullptr: refused
		const char *selector;
	} cases[] = {
		{"docs/@{latest}/report.txt", "docs/report.txt", "latest"},
		{"@{latest~2}/docs", "docs", "latest~2"},
		{"docs/@{2023-11-14 23:00}", "docs", "2023-11-14 23:00"},
		{"@{first}/docs/@{first}", "docs", "first"},
		{"docs/@{}/x", "docs/@{}/x", ""}, // no name: an ordinary one
		{"@{a}/@{b}", nullptr, ""},
		{"@{a}/@GMT-2023.11.14-22.13.20", nullptr, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		if (c.rel == nullptr) {
			EXPECT_THROW(parse_share_path(c.text), PathRefused);
			continue;
		}
		SharePath p = parse_share_path(c.text);
		EXPECT_EQ(p.rel, c.rel);
		EXPECT_EQ(p.selector, c.selector);
		EXPECT_EQ(p.twrp, 0u);
	}
}

// Names are shown as they are unless a control character could forge
// output; then as GNU ls quotes them.
TEST(CoreNames, ControlCharactersAreQuoted)
{
	struct Case {
		std::string name, shown;
	} cases[] = {
		{"report.txt", "report.txt"},
		{"with space", "with space"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
		{"a\nb", "$'a\\nb'"},
		{"tab\there", "$'tab\\there'"},
		{"\033[31mred", "$'\\e[31mred'"},
		{"it's\n", "$'it\\'s\\n'"},
		{"back\\slash\r", "$'back\\\\slash\\r'"},
		{std::string("nul\x01"), "$'nul\\001'"},
		{"del\x7f", "$'del\\177'"},
		{"c1\xc2\x9b", "$'c1\\302\\233'"},  // U+009B, a C1 control
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.shown);
		EXPECT_EQ(shown_name(c.name), c.shown);
		EXPECT_EQ(needs_quoting(c.name), c.name != c.shown);
	}
}

} // namespace
