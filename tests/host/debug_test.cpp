// Debug records: levels per class, lazy evaluation, record texts through a
// Capture, the printed form in a log file and the configuration options.
#define DBGC_CLASS DBGC_VFS
#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/log_capture.hpp>
#include <kolvar/logging.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using kolvar::log::Capture;
using kolvar::log::Record;

// Emits records through the DBG macros and the functions under them, then checks which are let
// through, what they say and where they go: to the innermost Capture, or else to the log file or
// stderr. DBGC_CLASS is defined ahead of the includes, so the macros used here log under DBGC_VFS.
// Levels, output and options outlive a test, so SetUp resets the levels and TearDown resets all
// three.
class DebugTest : public ::testing::Test {
protected:
	void SetUp() override { kolvar::log::reset_levels(); }
	void TearDown() override
	{
		kolvar::log::reset_levels();
		kolvar::param::reset();
		debug_set_stderr();
	}
};

std::string temp_path(const char *name)
{
	return ::testing::TempDir() + name + std::to_string(getpid());
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string, so the mismatch shows in the caller's
	// check.
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST_F(DebugTest, ClassesFollowAllUntilSet)
{
	EXPECT_EQ(debuglevel_get_class(DBGC_ALL), 0);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 0);
	debuglevel_set_class(DBGC_ALL, 3);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 3);
	EXPECT_EQ(debuglevel_get_class(5), 3);
	debuglevel_set_class(DBGC_VFS, 10);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 10);
	EXPECT_EQ(debuglevel_get_class(DBGC_ALL), 3);
	EXPECT_EQ(debuglevel_get_class(5), 3);
	// DBGC_VFS has had a level of its own since it was set to 10, so changing the level for all no
	// longer reaches it.
	debuglevel_set_class(DBGC_ALL, 1);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 10);
	// Out of range classes read as "all" and cannot be set.
	debuglevel_set_class(DBGC_MAX, 7);
	// The answer is 1, the level for all, and not 7: the call above changed nothing.
	EXPECT_EQ(debuglevel_get_class(DBGC_MAX), 1);
	EXPECT_EQ(debuglevel_get_class(-1), 1);
}

// Passed as a macro argument, it shows through n whether and how often that argument was
// evaluated.
int counted(int *n)
{
	return ++*n;
}

TEST_F(DebugTest, RecordsAboveTheLevelEvaluateNothing)
{
	Capture cap;
	int n = 0;
	DBG_DEBUG("%d\n", counted(&n));
	DBG_NOTICE("%d\n", counted(&n));
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(cap.records().empty());

	debuglevel_set_class(DBGC_VFS, 5);
	DBG_DEBUG("%d\n", counted(&n));
	DBG_NOTICE("%d\n", counted(&n));
	// Level 5 lets the notice through but not the debug record, so just one of the two arguments
	// was evaluated.
	EXPECT_EQ(n, 1);
	ASSERT_EQ(cap.records().size(), 1u);
	EXPECT_EQ(cap.records()[0].level, 5);

	// Another class's level does not open this one.
	debuglevel_set_class(DBGC_VFS, 0);
	debuglevel_set_class(DBGC_ALL, 10);
	DBG_DEBUG("%d\n", counted(&n));
	EXPECT_EQ(n, 1);
}

TEST_F(DebugTest, CaptureHoldsTheExactRecord)
{
	Capture cap;
	// The expected location is the line right below, so this line and the DBG_ERR call must stay
	// next to each other.
	const int line = __LINE__ + 1;
	DBG_ERR("cannot open %s: %d\n", "x/.snap", 13);
	DBG_PLAIN(0, "plain %s\n", "text");
	auto recs = cap.records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].level, 0);
	EXPECT_EQ(recs[0].cls, DBGC_VFS);
	// TEST_F turns the test into a method named TestBody. DBG_ERR puts that name in front of the
	// text, DBG_PLAIN does not.
	EXPECT_EQ(recs[0].function, "TestBody");
	EXPECT_EQ(recs[0].location, std::string(__FILE__) + ":" + std::to_string(line));
	EXPECT_EQ(recs[0].text, "TestBody: cannot open x/.snap: 13\n");
	EXPECT_EQ(recs[1].text, "plain text\n");
	cap.clear();
	EXPECT_TRUE(cap.records().empty());
}

TEST_F(DebugTest, PiecesFormOneRecordEndedByNewline)
{
	Capture cap;
	// Opens a record that dbgtext then fills; it reaches the Capture only once a piece ends in a
	// newline.
	ASSERT_TRUE(dbghdrclass(0, DBGC_VFS, "f.c:1", "fn"));
	EXPECT_TRUE(dbgtext("a%d", 1));
	EXPECT_TRUE(cap.records().empty());
	EXPECT_TRUE(dbgtext("b\n"));
	// A header above the level refuses the record.
	EXPECT_FALSE(dbghdrclass(1, DBGC_VFS, "f.c:2", "fn"));
	auto recs = cap.records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "a1b\n");
	EXPECT_EQ(recs[0].location, "f.c:1");
	EXPECT_EQ(recs[0].function, "fn");
}

TEST_F(DebugTest, RecordsUnderConstructionBelongToTheirThread)
{
	Capture cap;
	ASSERT_TRUE(dbghdrclass(0, DBGC_VFS, "main.c:1", "main_fn"));
	dbgtext("first ");
	// Logs and finishes while this thread's record is still half built. Records are listed in
	// order of completion, so the other thread's comes first, and its function is a lambda's
	// operator().
	std::thread([] { DBG_ERR("other\n"); }).join();
	dbgtext("second\n");
	auto recs = cap.records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "operator(): other\n");
	EXPECT_EQ(recs[1].text, "first second\n");
	EXPECT_EQ(recs[1].function, "main_fn");
}

TEST_F(DebugTest, InnermostCaptureReceives)
{
	Capture outer;
	{
		// Takes over from outer until the block ends, after which outer receives again.
		Capture inner;
		DBG_ERR("to inner\n");
		EXPECT_EQ(inner.records().size(), 1u);
	}
	EXPECT_TRUE(outer.records().empty());
	DBG_ERR("to outer\n");
	EXPECT_EQ(outer.records().size(), 1u);
}

TEST_F(DebugTest, LogFileShowsHeaderAndIndentedText)
{
	std::string path = temp_path("debug_test_log");
	std::remove(path.c_str());
	ASSERT_EQ(debug_set_logfile(path.c_str()), 0);
	DBG_ERR("one\ntwo\n");
	// Switches the output away from the file before it is read and removed.
	debug_set_stderr();
	std::string text = read_file(path);
	std::remove(path.c_str());
	// Expects one header line with time, level, class, place and function, then each line of text
	// indented by two blanks. The function name stands only before the first line, since both
	// lines are one record.
	std::regex form(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6}, 0, class=vfs\] )"
			R"([^\n]*debug_test\.cpp:\d+\(TestBody\)\n  TestBody: one\n  two\n)");
	EXPECT_TRUE(std::regex_match(text, form)) << text;
	EXPECT_LT(debug_set_logfile("/nonexistent-dir/log"), 0);
}

TEST_F(DebugTest, AssertionLogsAndPanics)
{
	int n = 0;
	// The condition must be evaluated exactly once, which leaves n at 1 and makes the next
	// assertion, n == 2, fail.
	SMB_ASSERT(counted(&n) == 1);
	EXPECT_EQ(n, 1);
	// The statement runs in a child process, so the abort does not end the test program.
	EXPECT_EXIT(SMB_ASSERT(n == 2), ::testing::KilledBySignal(SIGABRT),
		    "PANIC: assert failed at .*debug_test.cpp\\([0-9]+\\): n == 2");
	// With the records captured, the reason still reaches stderr.
	EXPECT_EXIT(
		{
			Capture cap;
			smb_panic("out of luck");
		},
		::testing::KilledBySignal(SIGABRT), "PANIC: out of luck");
}

TEST_F(DebugTest, OptionsSetLevelsAndLogFile)
{
	std::string path = temp_path("debug_test_opt");
	std::remove(path.c_str());
	// A bare number sets the level for all, and a class can be given by name or by number. Class 3
	// is not listed and so follows the 2.
	kolvar::param::load_string("[global]\nlog level = 2 vfs:10 7:4\nlog file = " + path + "\n");
	kolvar::log::apply_options();
	EXPECT_EQ(debuglevel_get_class(DBGC_ALL), 2);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 10);
	EXPECT_EQ(debuglevel_get_class(7), 4);
	EXPECT_EQ(debuglevel_get_class(3), 2);
	DBG_DEBUG("into the file\n");
	debug_set_stderr();
	EXPECT_NE(read_file(path).find("  TestBody: into the file\n"), std::string::npos);
	std::remove(path.c_str());

	// A new list starts from scratch.
	kolvar::log::apply_levels("all:1");
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 1);

	// A faulty list is refused as a whole. "3 vfs:ten" starts with a valid level, yet DBGC_VFS,
	// which follows the level for all, still reads 1 and not 3.
	for (const char *bad : {"x", "vfs:", "vfs:-1", "nosuch:3", "99:1", "3 vfs:ten"}) {
		EXPECT_THROW(kolvar::log::apply_levels(bad), kolvar::Error) << bad;
		EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 1) << bad;
	}
	kolvar::param::load_string("[global]\nlog file = /nonexistent-dir/log\n");
	// debug_set_logfile reports a file it cannot open with a negative number; apply_options turns
	// that into an exception.
	EXPECT_THROW(kolvar::log::apply_options(), kolvar::Error);
}

} // namespace
