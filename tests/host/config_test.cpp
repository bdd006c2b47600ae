// The share configuration: parsing, errors, look-ups and the C accessors.
#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/param.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace param = kolvar::param;

class ConfigTest : public ::testing::Test {
protected:
	void TearDown() override { param::reset(); }
};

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
	EXPECT_EQ(param::share_names(), (std::vector<std::string>{"Share One", "second"}));
	auto one = param::service_number("share ONE");
	ASSERT_TRUE(one.has_value());
	EXPECT_EQ(param::service_number("second"), 1);
	EXPECT_FALSE(param::service_number("third").has_value());

	EXPECT_EQ(param::get(*one, "path"), "/srv/one");
	EXPECT_EQ(param::get(*one, "vfs objects"), "orvane posix");
	EXPECT_EQ(param::get(*one, "  VFS\tOBJECTS "), "orvane posix");
	EXPECT_EQ(param::get(*one, "comment"), "a = b: c");
	EXPECT_EQ(param::get(-1, "log level"), "3");
	EXPECT_EQ(param::get(1, "log level"), "3"); // from [global]
	EXPECT_FALSE(param::get(-1, "path").has_value());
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
	EXPECT_STREQ(lp_parm_const_string(one, "ceph", "other", nullptr), "");
	// An unknown service number reads [global] only.
	EXPECT_STREQ(lp_parm_const_string(42, "ceph", "snapdir", ".snap"), ".global-snap");
	param::unset(-1, "ceph:snapdir");
	EXPECT_STREQ(lp_parm_const_string(two, "ceph", "snapdir", ".snap"), ".snap");
	EXPECT_STREQ(lp_parm_const_string(-1, "ceph", "snapdir", ".snap"), ".snap");
}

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
	EXPECT_EQ(lp_parm_const_string(0, "ceph", "snapdir", ".snap"), first);
}

TEST_F(ConfigTest, BooleansInEveryForm)
{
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
		{"[s]\n\npath = " + std::string(300, 'x') + "\n", "t.conf:3: line longer than 198 characters"},
	};
	for (const auto &c : cases) {
		param::load_string("[kept]\npath = /kept\n");
		try {
			param::load_string(c.text, "t.conf");
			ADD_FAILURE() << "accepted: " << c.text;
		} catch (const kolvar::Error &e) {
			EXPECT_EQ(std::string(e.what()), c.message);
		}
		// A failed load leaves the previous configuration in place.
		EXPECT_EQ(param::get(0, "path"), "/kept");
	}
}

TEST_F(ConfigTest, FilesAreReadAndUnreadableOnesRefused)
{
	std::string path = ::testing::TempDir() + "config_test_" + std::to_string(getpid()) + ".conf";
	{
		std::ofstream out(path);
		out << "[global]\r\nmodules dir = /opt/m\r\n[data]\r\npath = /d\r\n";
	}
	param::load_file(path);
	EXPECT_EQ(param::loaded_from(), path);
	EXPECT_EQ(param::get(-1, "modules dir"), "/opt/m");
	EXPECT_EQ(param::get(*param::service_number("data"), "path"), "/d");
	std::remove(path.c_str());

	try {
		param::load_file(path);
		ADD_FAILURE() << "a missing file was accepted";
	} catch (const kolvar::Error &e) {
		EXPECT_EQ(std::string(e.what()), path + ": cannot read: No such file or directory");
	}
}

TEST_F(ConfigTest, SharesAndOptionsCanBeSetDirectly)
{
	EXPECT_TRUE(param::share_names().empty());
	int a = param::add_share("Alpha");
	EXPECT_EQ(param::add_share("ALPHA"), a);
	int b = param::add_share("beta");
	EXPECT_NE(a, b);
	param::set(a, "Path", "/a");
	param::set(-1, "path", "/global");
	EXPECT_EQ(param::get(a, "path"), "/a");
	EXPECT_EQ(param::get(b, "path"), "/global");
	param::unset(a, "PATH");
	EXPECT_EQ(param::get(a, "path"), "/global");
	EXPECT_THROW(param::set(7, "path", "/x"), kolvar::Error);
	EXPECT_THROW(param::unset(-2, "path"), kolvar::Error);
	// An empty share section still defines the share.
	param::load_string("[empty]\n[global]\n");
	EXPECT_EQ(param::share_names(), std::vector<std::string>{"empty"});
}

TEST_F(ConfigTest, ReadersRunAlongsideReloads)
{
	param::load_string("[s]\nceph:snapdir = a\n");
	std::thread writer([] {
		for (int i = 0; i < 300; i++)
			param::load_string(i % 2 ? "[s]\nceph:snapdir = a\n" : "[s]\nceph:snapdir = b\n");
	});
	for (int i = 0; i < 3000; i++) {
		const char *v = lp_parm_const_string(0, "ceph", "snapdir", "none");
		ASSERT_TRUE(!strcmp(v, "a") || !strcmp(v, "b")) << v;
	}
	writer.join();
}

} // namespace
