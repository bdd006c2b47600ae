// The share configuration: parsing, errors, look-ups and the C accessors.
#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/param.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace param = kolvar::param;

// Loads share configurations from text or from a file, then reads them back through param::get,
// param::service_number and the C accessors lp_parm_const_string and lp_parm_bool. The
// configuration is shared by the whole process, so TearDown resets it and no test sees another's
// shares or options. Service number -1 stands for [global], and shares count from 0 in the order
// they are defined. A read looks in the share first and then in [global]; the C accessors add a
// default given by the caller. Refused input shows up as kolvar::Error.
class ConfigTest : public ::testing::Test {
protected:
	void TearDown() override { param::reset(); }
};

// Covers both comment marks, indentation, mixed case, runs of blanks in names, an option without
// blanks around its equals sign and a value holding further separators. ceph:snapdir is set in
// [global] and in the first share but not in the second, so a look-up can end in either place.
constexpr const char *kSample = R"(# a comment
; another
[global]
	Log   Level = 3
	ceph:snapdir = .global-snap

[Share One]
	path = /srv/one
	VFS  Objects = orvane posix
	Ceph:SnapDir = .snapshots
	comment = a = b: c

[second]
path=/srv/two
)";

TEST_F(ConfigTest, ParsesSectionsAndFoldsNames)
{
	param::load_string(kSample);
	// Share names keep the case and blanks of their headers and follow file order; [global] is not
	// listed as a share.
	EXPECT_EQ(param::share_names(), (std::vector<std::string>{"Share One", "second"}));
	auto one = param::service_number("share ONE");
	ASSERT_TRUE(one.has_value());
	EXPECT_EQ(param::service_number("second"), 1);
	EXPECT_FALSE(param::service_number("third").has_value());

	EXPECT_EQ(param::get(*one, "path"), "/srv/one");
	EXPECT_EQ(param::get(*one, "vfs objects"), "orvane posix");
	// The name asked for is folded like the names in the file: outer blanks go, a tab or run of
	// blanks becomes one space, and case is ignored.
	EXPECT_EQ(param::get(*one, "  VFS\tOBJECTS "), "orvane posix");
	// The first equals sign ends the name; later equals signs and colons belong to the value.
	EXPECT_EQ(param::get(*one, "comment"), "a = b: c");
	EXPECT_EQ(param::get(-1, "log level"), "3");
	EXPECT_EQ(param::get(1, "log level"), "3"); // from [global]
	// The fallback runs one way only: [global] does not see what a share sets.
	EXPECT_FALSE(param::get(-1, "path").has_value());
	// Text loaded without a name for its source reports an empty origin.
	EXPECT_EQ(param::loaded_from(), "");
}

TEST_F(ConfigTest, ParametricOptionsFallBackToGlobalThenDefault)
{
	param::load_string(kSample);
	int one = *param::service_number("share one");
	int two = *param::service_number("second");
	EXPECT_STREQ(lp_parm_const_string(one, "ceph", "snapdir", ".snap"), ".snapshots");
	EXPECT_STREQ(lp_parm_const_string(one, "CEPH", "SNAPDIR", ".snap"), ".snapshots");
	EXPECT_STREQ(lp_parm_const_string(two, "ceph", "snapdir", ".snap"), ".global-snap");
	EXPECT_STREQ(lp_parm_const_string(-1, "ceph", "snapdir", ".snap"), ".global-snap");
	EXPECT_STREQ(lp_parm_const_string(one, "ceph", "other", ".snap"), ".snap");
	// A null default comes back as an empty string, not as a null pointer.
	EXPECT_STREQ(lp_parm_const_string(one, "ceph", "other", nullptr), "");
	// An unknown service number reads [global] only.
	EXPECT_STREQ(lp_parm_const_string(42, "ceph", "snapdir", ".snap"), ".global-snap");
	// With the global value gone, the share that relied on it and [global] itself both drop to the
	// caller's default.
	param::unset(-1, "ceph:snapdir");
	EXPECT_STREQ(lp_parm_const_string(two, "ceph", "snapdir", ".snap"), ".snap");
	EXPECT_STREQ(lp_parm_const_string(-1, "ceph", "snapdir", ".snap"), ".snap");
}

// The C accessor hands out plain pointers that the caller neither owns nor frees, so a text must
// stay readable after the configuration it came from has been replaced or reset.
TEST_F(ConfigTest, ReturnedTextsOutliveReloads)
{
	param::load_string("[s]\nceph:snapdir = first\n");
	const char *first = lp_parm_const_string(0, "ceph", "snapdir", ".snap");
	param::load_string("[s]\nceph:snapdir = second\n");
	const char *second = lp_parm_const_string(0, "ceph", "snapdir", ".snap");
	param::reset();
	EXPECT_STREQ(first, "first");
	EXPECT_STREQ(second, "second");
	param::load_string("[s]\nceph:snapdir = first\n");
	// This compares addresses, not characters: a text handed out before comes back at its earlier
	// address, even after a reset and a new load.
	EXPECT_EQ(lp_parm_const_string(0, "ceph", "snapdir", ".snap"), first);
}

TEST_F(ConfigTest, BooleansInEveryForm)
{
	// The default passed below is -1, which no recognised word gives, so "maybe" and the empty
	// value are seen to fall back to the default instead of counting as false.
	struct Case {
		const char *value;
		int expected;
	} cases[] = {{"yes", 1}, {"True", 1}, {"1", 1}, {"ON", 1}, {"no", 0},
		     {"false", 0}, {"0", 0},    {"Off", 0}, {"maybe", -1}, {"", -1}};
	for (const auto &c : cases) {
		param::reset();
		param::set(-1, "t:b", c.value);
		EXPECT_EQ(lp_parm_bool(-1, "t", "b", -1), c.expected) << c.value;
	}
	// An option that was never set takes the default too, here 1.
	EXPECT_EQ(lp_parm_bool(-1, "t", "unset", 1), 1);
}

TEST_F(ConfigTest, MalformedLinesNameFileAndLine)
{
	struct Case {
		std::string text;
		std::string message;
	} cases[] = {
		{"[global]\npath = /x\nno separator here\n", "t.conf:3: malformed line \"no separator here\""},
		{"[broken\npath = /x\n", "t.conf:1: malformed line \"[broken\""},
		{"[s]\n  = value\n", "t.conf:2: malformed line \"  = value\""},
		{"[s]\nceph:snapdir\n", "t.conf:2: malformed line \"ceph:snapdir\""},
		{"[s]\n\npath = " + std::string(16400, 'x') + "\n", "t.conf:3: line longer than 16384 characters"},
		{"[" + std::string(16400, 'n') + "]\npath = /x\n", "t.conf:1: line longer than 16384 characters"},
		{"[s]\n" + std::string(300, 'n') + " = 1\n", "t.conf:2: option name longer than 192 characters"},
		{"[s]\npath = \x02" "0\n", "t.conf:2: malformed line \"path = \x02" "0\""},
		// Only the byte-order mark opening the text is skipped.
		{"\xEF\xBB\xBF\xEF\xBB\xBF[s]\npath = /x\n", "t.conf:1: malformed line \"\xEF\xBB\xBF[s]\""},
		{"[s]\npath = /x\n\n\v[t\n", "t.conf:4: malformed line \"\v[t\""},
		// Neither the text after a NUL nor a name holding the byte that
		// stands in for a colon while parsing is lost.
		{std::string("[s]\0\npath = /x\n", 15), "t.conf:1: NUL character in line"},
		{"[s]\n\x01name = 1\n", "t.conf:2: malformed line \"\x01name = 1\""},
	};
	for (const auto &c : cases) {
		// Loads a valid share before each bad text, so the check at the end of the round can tell
		// whether the failed load replaced anything.
		param::load_string("[kept]\npath = /kept\n");
		try {
			param::load_string(c.text, "t.conf");
			// Reached only when nothing was thrown. Without it, an accepted text would skip the
			// message check unnoticed; the loop still goes on to the other cases.
			ADD_FAILURE() << "accepted: " << c.text;
		} catch (const kolvar::Error &e) {
			EXPECT_EQ(std::string(e.what()), c.message);
		}
		// A failed load leaves the previous configuration in place.
		EXPECT_EQ(param::get(0, "path"), "/kept");
	}
}

// Headers are found wherever inih would find a line's start, and an
// option always lands in the section its header names in full.
TEST_F(ConfigTest, EveryHeaderAndOptionLandsWhereWritten)
{
	using Options = std::vector<std::pair<std::string, std::string>>;
	// 60 characters are more than the 49 that inih's default section buffer of 50 bytes can hold,
	// so a shortened name would show.
	const std::string long_name(60, 'n');
	// 196 characters, two brackets, a newline and the terminator make 200 bytes, the default size
	// of inih's line buffer.
	const std::string longest_name(196, 'm'); // with "[]" the longest line
	// The two names built on this stem differ only in their 50th character. If names were cut at
	// 49, both headers would name one share and the expected list of two would not match.
	const std::string stem(49, 'a');
	struct Case {
		std::string what;
		std::string text;
		std::vector<std::string> shares;
		std::string share; // empty for [global]
		Options options;
	} cases[] = {
		{"long name", "[" + long_name + "]\npath = /x\n", {long_name}, long_name, {{"path", "/x"}}},
		{"longest name", "[" + longest_name + "]\npath = /x\n", {longest_name}, longest_name,
		 {{"path", "/x"}}},
		{"names alike in their first 49 characters",
		 "[" + stem + "1]\npath = /one\n[" + stem + "2]\npath = /two\n", {stem + "1", stem + "2"},
		 stem + "2", {{"path", "/two"}}},
		{"vertical tab before a header", "\v[s]\npath = /x\n", {"s"}, "s", {{"path", "/x"}}},
		{"form feed and carriage return before a header", "\f\r [s]\npath = /x\n", {"s"}, "s",
		 {{"path", "/x"}}},
		{"vertical tab before an option", "[s]\npath = /x\n\vmore = 1\n", {"s"}, "s",
		 {{"path", "/x"}, {"more", "1"}}},
		{"form feed and blanks before an option", "[s]\npath = /x\n \f\tmore = 1\n", {"s"}, "s",
		 {{"path", "/x"}, {"more", "1"}}},
		{"byte-order mark before a header with a colon", "\xEF\xBB\xBF[a:b]\npath = /x\n", {"a:b"},
		 "a:b", {{"path", "/x"}}},
		{"byte-order mark before an empty section", "\xEF\xBB\xBF[empty]\n[other]\npath = /o\n",
		 {"empty", "other"}, "other", {{"path", "/o"}}},
		{"byte-order mark before an option", "\xEF\xBB\xBF" "ceph:snapdir = .s\n[t]\n", {"t"}, "",
		 {{"ceph:snapdir", ".s"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		param::load_string(c.text);
		EXPECT_EQ(param::share_names(), c.shares);
		// An empty share name in a case selects [global] as -1. Otherwise the look-up may find
		// nothing, which the optional carries to the next check.
		std::optional<int> snum = c.share.empty() ? -1 : param::service_number(c.share);
		// Has to stop the test here, because reading the value of an empty optional below would be
		// undefined.
		ASSERT_TRUE(snum.has_value());
		for (const auto &[name, value] : c.options)
			EXPECT_EQ(param::get(*snum, name), value) << name;
	}
}

// A line longer than inih's buffer (a path may be 4096 bytes) is read
// whole, its value taken by the same rules as a short line's.
TEST_F(ConfigTest, LongLinesAreReadWhole)
{
	// The slash and 4095 letters make 4096 bytes. With "path = " in front the line has 4103
	// characters, far beyond inih's default buffer but below the limit of 16384.
	const std::string path = "/" + std::string(4095, 'p');
	// 300 blanks alone overfill a 200-byte buffer, so a reader working in pieces would meet one
	// with no value in it.
	const std::string pad(300, ' ');
	// The two semicolon cases differ in the blank before the mark: after a blank it opens a
	// comment, which is cut off together with the blanks before it, while ";x" directly after the
	// path stays in the value.
	struct Case {
		std::string what;
		std::string line;
		std::string value;
	} cases[] = {
		{"a 4096-byte path", "path = " + path, path},
		{"blanks around the value", "path =" + pad + path + pad, path},
		{"an inline comment", "path = " + path + " ; the share" + pad, path},
		{"a semicolon inside the value", "path = " + path + ";x", path + ";x"},
		{"a colon and an equals sign in the value", "path = a:b=" + path, "a:b=" + path},
		{"a short line, for comparison", "path = /x ; c", "/x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The tested line sits between a [global] option and another option of the same share, so
		// any part of it spilling into a neighbouring line or section would show in the checks
		// below.
		param::load_string("[global]\nlog level = 1\n[s]\n" + c.line + "\nceph:snapdir = .s\n");
		int snum = *param::service_number("s");
		EXPECT_EQ(param::get(snum, "path"), c.value);
		// neighbours land where they are written
		EXPECT_EQ(param::get(snum, "ceph:snapdir"), ".s");
		EXPECT_EQ(param::get(-1, "log level"), "1");
	}
	// a long header, too
	const std::string name(3000, 'h');
	// The brackets bring this header to 3002 characters; the whole name must survive, not just its
	// start.
	param::load_string("[" + name + "]\npath = /x\n");
	EXPECT_EQ(param::share_names(), std::vector<std::string>{name});
}

TEST_F(ConfigTest, FilesAreReadAndUnreadableOnesRefused)
{
	// The process id keeps test processes running at the same time from sharing a file.
	std::string path = ::testing::TempDir() + "config_test_" + std::to_string(getpid()) + ".conf";
	{
		// The stream lives in its own block so that it is flushed and closed before load_file
		// opens the path.
		std::ofstream out(path);
		// Lines end in carriage return and newline; the values checked below must come back
		// without the carriage return.
		out << "[global]\r\nmodules dir = /opt/m\r\n[data]\r\npath = /d\r\n";
	}
	param::load_file(path);
	EXPECT_EQ(param::loaded_from(), path);
	EXPECT_EQ(param::get(-1, "modules dir"), "/opt/m");
	EXPECT_EQ(param::get(*param::service_number("data"), "path"), "/d");
	// Removing the file also sets up the next step, which loads the same path and expects it to be
	// missing.
	std::remove(path.c_str());

	try {
		param::load_file(path);
		ADD_FAILURE() << "a missing file was accepted";
	} catch (const kolvar::Error &e) {
		EXPECT_EQ(std::string(e.what()), path + ": cannot read: No such file or directory");
	}

	// A directory is no configuration, even an empty one.
	std::string dir = ::testing::TempDir();
	// On Linux a directory can be opened for reading and fails only at the first read, so a loader
	// that took a failed read for the end of the file would accept it as an empty configuration.
	try {
		param::load_file(dir);
		ADD_FAILURE() << "a directory was accepted";
	} catch (const kolvar::Error &e) {
		EXPECT_EQ(std::string(e.what()), dir + ": cannot read: Is a directory");
	}
}

// Each section lists only what it sets itself, folded.
TEST_F(ConfigTest, OptionNamesOfASection)
{
	param::load_string("[global]\nLog  Level = 1\n[s]\npath = /x\nCEPH:snapdir = .s\n");
	EXPECT_EQ(param::option_names(-1), std::vector<std::string>{"log level"});
	// The names come back in alphabetical order, not file order: path is written first but listed
	// second.
	EXPECT_EQ(param::option_names(0), (std::vector<std::string>{"ceph:snapdir", "path"}));
	// Asking an unknown section for its names gives an empty list, whereas setting an option there
	// throws.
	EXPECT_TRUE(param::option_names(7).empty());
}

TEST_F(ConfigTest, SharesAndOptionsCanBeSetDirectly)
{
	EXPECT_TRUE(param::share_names().empty());
	int a = param::add_share("Alpha");
	// Adding a share whose name differs only in case returns the existing number and creates no
	// second share.
	EXPECT_EQ(param::add_share("ALPHA"), a);
	int b = param::add_share("beta");
	EXPECT_NE(a, b);
	param::set(a, "Path", "/a");
	param::set(-1, "path", "/global");
	EXPECT_EQ(param::get(a, "path"), "/a");
	EXPECT_EQ(param::get(b, "path"), "/global");
	// Takes away only the share's own value, which uncovers the one in [global] again.
	param::unset(a, "PATH");
	EXPECT_EQ(param::get(a, "path"), "/global");
	// Writes are stricter than reads: an unknown number throws here, while lp_parm_const_string
	// falls back to [global]. The lowest valid number is -1, so -2 is refused as well.
	EXPECT_THROW(param::set(7, "path", "/x"), kolvar::Error);
	EXPECT_THROW(param::unset(-2, "path"), kolvar::Error);
	// An empty share section still defines the share.
	param::load_string("[empty]\n[global]\n");
	EXPECT_EQ(param::share_names(), std::vector<std::string>{"empty"});
}

TEST_F(ConfigTest, ReadersRunAlongsideReloads)
{
	param::load_string("[s]\nceph:snapdir = a\n");
	// Swaps between two complete configurations, "b" on even rounds and "a" on odd ones. A reader
	// may see either, but the default "none" would mean that it caught a moment with the share or
	// option missing.
	std::thread writer([] {
		for (int i = 0; i < 300; i++)
			param::load_string(i % 2 ? "[s]\nceph:snapdir = a\n" : "[s]\nceph:snapdir = b\n");
	});
	for (int i = 0; i < 3000; i++) {
		const char *v = lp_parm_const_string(0, "ceph", "snapdir", "none");
		ASSERT_TRUE(!strcmp(v, "a") || !strcmp(v, "b")) << v;
	}
	// The writer has to finish before TearDown resets the configuration.
	writer.join();
}

} // namespace
