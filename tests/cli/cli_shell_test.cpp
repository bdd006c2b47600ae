// kolvar's shell: a session typed on a pseudo-terminal, batches from -c and
// stdin with their exit status, one connection for all commands, and the
// splitting of typed lines into commands and words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <sys/stat.h>

#include "road_cases.hpp"
#include "shell_words.hpp"
#include "invocation.hpp"
#include "terminal.hpp"
#include "test_share.hpp"

namespace fs = std::filesystem;

namespace kolvar::clitest {
namespace {

using cli::split_commands;
using cli::Words;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// docs/report.txt and docs/notes.txt, snapshot "first" of docs ({V1});
// then report.txt changed and notes.txt deleted.
std::string seed(TestShare &s)
{
	s.make_dir("docs");
	s.write("docs/report.txt", "report v1\n");
	s.write("docs/notes.txt", "notes v1\n");
	// The snapshot has to come before the second write and the removal: only then does the version
	// hold "report v1" and notes.txt while the live docs has "report v2" alone.
	std::string v1 = s.snapshot("docs", "first", 1700000000);
	s.write("docs/report.txt", "report v2\n");
	s.remove("docs/notes.txt");
	s.write("top.txt", "top\n");
	return v1;
}

// The shell of a test share on a terminal, HOME a private directory
// (made beforehand for a test to put a history there).
std::string home_of(const TestShare &s)
{
	std::string home = s.local_dir() + "/home";
	fs::create_directories(home);
	return home;
}

struct TerminalShell {
	explicit TerminalShell(const TestShare &s)
		: home(home_of(s)), t({KOLVAR_CLI_EXE, "-s", s.config(), "share", "shell"}, home)
	{
	}
	// Must stay declared before t: members are initialised in declaration order, and t is
	// constructed from home.
	std::string home;
	Terminal t;
};

class CliShellSession : public testing::TestWithParam<Road> {};

TEST_P(CliShellSession, CdLsVersionsGetRestoreOnATerminal)
{
	if (cluster_missing(GetParam()))
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	TestShare s(GetParam());
	std::string v1 = seed(s);
	s.write("sp ace.txt", "spaced\n");
	TerminalShell shell(s);
	Terminal &t = shell.t;
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();

	// Completion of a directory of the share, with its '/'.
	t.type("cd do\t");
	ASSERT_TRUE(t.wait_for("cd docs/")) << t.screen();
	t.type("\n");
	ASSERT_TRUE(t.wait_for("share:/docs> ")) << t.screen();

	t.type("ls\n");
	// The pattern runs from the line break before the name to the next prompt, so nothing may be
	// printed between report.txt and the prompt. The terminal shows a newline as "\r\n".
	EXPECT_TRUE(t.wait_for("\r\nreport.txt\r\nshare:/docs> ")) << t.screen();
	t.type("versions report.txt\n");
	EXPECT_TRUE(t.wait_for("\r\n" + v1 + "\r\nshare:/docs> ")) << t.screen();

	std::string got = s.local_dir() + "/got.txt";
	t.type("get report.txt " + got + "\n");
	// The prompt comes back once get is done; reading the local file earlier could find it missing
	// or incomplete.
	ASSERT_TRUE(t.wait_for("share:/docs> ")) << t.screen();
	EXPECT_EQ(file_text(got), "report v2\n");

	t.type("restore " + v1 + "/report.txt\n");
	ASSERT_TRUE(t.wait_for("share:/docs> ")) << t.screen();
	// Restoring overwrites the live file, so this has to follow the get above, which still expects
	// "report v2".
	EXPECT_EQ(s.read("docs/report.txt"), "report v1\n");

	// A failing command prints its line; the shell goes on.
	t.type("cat nope\n");
	// The operand was typed relative to /docs, but the message names it from the share's root:
	// docs/nope.
	EXPECT_TRUE(t.wait_for("kolvar: cat: docs/nope: No such file or directory")) << t.screen();
	ASSERT_TRUE(t.wait_for("share:/docs> ")) << t.screen();

	// Into the version (completed from the directory's versions), where
	// the deleted file still is.
	t.type("cd @G\t");
	ASSERT_TRUE(t.wait_for("cd " + v1 + "/")) << t.screen();
	t.type("\n");
	// Entered from /docs, the label alone leads to docs as it was in that version, and the prompt
	// puts the label in front of the directory.
	ASSERT_TRUE(t.wait_for("share:/" + v1 + "/docs> ")) << t.screen();
	t.type("cat notes.txt\n");
	EXPECT_TRUE(t.wait_for("\r\nnotes v1\r\n")) << t.screen();

	// A leading '/' is the live share root; '..' never leaves it.
	t.type("cd /\n");
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("cd docs/../..\npwd\n");
	EXPECT_TRUE(t.wait_for("\r\n/\r\nshare:/> ")) << t.screen();

	// A completed name is typed back so that it stays one word.
	t.type("cat sp\t");
	// The space in the name is escaped, and a further space ends the word because a file's name is
	// complete; the directory above got a '/' instead, ready for more path.
	ASSERT_TRUE(t.wait_for("cat sp\\ ace.txt ")) << t.screen();
	t.type("\n");
	EXPECT_TRUE(t.wait_for("\r\nspaced\r\nshare:/> ")) << t.screen();
	t.type("help sn\t");
	ASSERT_TRUE(t.wait_for("help snapshot ")) << t.screen();
	t.type("cr\t\n");
	// The newline was sent right behind the tab, so the usage text itself proves that "cr" became
	// "create".
	EXPECT_TRUE(t.wait_for("Usage: [--at VERSION] snapshot create")) << t.screen();
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();

	// Ctrl-C while typing drops the line, not the shell.
	t.type("cat top.txt");
	// Waiting for the echo makes sure that the line holds text when the interrupt arrives.
	ASSERT_TRUE(t.wait_for("cat top.txt")) << t.screen();
	t.type("\x03");
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("pwd\n");
	EXPECT_TRUE(t.wait_for("\r\n/\r\nshare:/> ")) << t.screen();
	// Had the dropped line been run, the content of top.txt would stand on a line of its own.
	EXPECT_EQ(t.screen().find("\r\ntop\r\n"), std::string::npos) << t.screen();

	t.type("exit\n");
	// The many commands that succeeded after the failed cat do not reset the status to 0.
	EXPECT_EQ(t.finish(), 1) << "the failed cat is the shell's status\n" << t.screen();

	std::string history = shell.home + "/.kolvar_history";
	struct stat st {};
	ASSERT_EQ(stat(history.c_str(), &st), 0);
	// The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
	// exactly read and write for the owner.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_NE(file_text(history).find("versions"), std::string::npos) << file_text(history);
}

INSTANTIATE_TEST_SUITE_P(Local, CliShellSession, testing::Values(Road::local));
INSTANTIATE_TEST_SUITE_P(Ceph, CliShellSession, testing::Values(Road::ceph));

// A history file left readable by others is made private again.
TEST(CliShell, HistoryFileKeptPrivate)
{
	TestShare s(Road::local);
	std::string history = home_of(s) + "/.kolvar_history";
	// The temporary stream is closed at the end of this statement, so the file exists for the
	// chmod. The mode is set explicitly because the one given at creation depends on the umask.
	std::ofstream(history) << "";
	ASSERT_EQ(chmod(history.c_str(), 0644), 0);
	TerminalShell shell(s);
	Terminal &t = shell.t;
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("pwd\n");
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("\x04"); // EOF ends the shell as exit does
	EXPECT_EQ(t.finish(), 0) << t.screen();
	struct stat st {};
	ASSERT_EQ(stat(history.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_NE(file_text(history).find("pwd"), std::string::npos);
}

// SIGTERM at the prompt ends the shell by that signal, its history kept.
TEST(CliShell, SigtermAtThePromptKeepsTheHistory)
{
	TestShare s(Road::local);
	TerminalShell shell(s);
	Terminal &t = shell.t;
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("pwd\n");
	ASSERT_TRUE(t.wait_for("share:/> ")) << t.screen();
	t.type("ls half-typed");
	// The unfinished line must have reached the shell before the signal, or its absence from the
	// history would prove nothing.
	ASSERT_TRUE(t.wait_for("half-typed")) << t.screen();
	kill(t.pid(), SIGTERM);
	// A shell ended by the signal has no exit status, so -1 is expected here where the other
	// sessions give 0 or 1.
	EXPECT_EQ(t.finish(), -1) << t.screen();
	std::string history = file_text(shell.home + "/.kolvar_history");
	EXPECT_NE(history.find("pwd"), std::string::npos) << history;
	EXPECT_EQ(history.find("half-typed"), std::string::npos) << history;
}

struct BatchCase {
	// Becomes part of the test's name through case_name, so it must be unique in the table and
	// made of letters and digits.
	const char *name;
	const char *commands; // {V1} for the snapshot's label
	bool from_stdin;
	bool stop_on_error;
	int status;
	// {V1} is replaced here too. Text ending in "[" is compared as a prefix, text containing
	// "Usage" as a substring, and the rest must match exactly.
	const char *out;
	bool on_cluster = false;
	// A substring of stderr; the empty default matches whatever was printed. {V1} is not replaced
	// in it.
	const char *err_has = "";
};

// Cases are passed on as pointers into this table, so it must outlive the tests. The status is
// that of the last command that failed: "cat nope; ls --bogus; pwd" yields 1, 2, 0 and so 2, and
// with the first two swapped 1. A -c text is split as a whole, so an open quote keeps even the
// commands before it from running; stdin is split line by line, so the lines after a bad one still
// run. cd stops at the root, but an operand such as ../x that climbs above it is refused.
const std::vector<BatchCase> batch_cases = {
	{"AllSucceed", "cat top.txt; cd docs; ls", false, false, 0, "top\nreport.txt\n", true},
	{"FailureInTheMiddleGoesOn", "cat nope; cat top.txt", false, false, 1, "top\n", true,
	 "kolvar: cat: nope: No such file or directory\n"},
	{"LastFailureCounts", "cat nope; ls --bogus; pwd", false, false, 2, "/\n"},
	{"LastFailureCountsTheOtherWay", "ls --bogus; cat nope; pwd", false, false, 1, "/\n"},
	{"StopOnError", "cat top.txt; cat nope; cat top.txt", false, true, 1, "top\n", true},
	{"StopOnErrorWithoutErrors", "cat top.txt; pwd", false, true, 0, "top\n/\n"},
	{"UnterminatedQuoteRunsNothing", "cat top.txt; cat 'top.txt", false, false, 2, "", false,
	 "unterminated quote"},
	{"StdinLines", "cd docs\ncat report.txt\n# a comment\n\ncd ..; pwd\n", true, false, 0,
	 "report v2\n/\n", true},
	{"StdinGoesOnPastABadLine", "cat 'x\npwd\n", true, false, 2, "/\n"},
	{"ExitStopsTheRest", "pwd; exit; cat nope", false, false, 0, "/\n"},
	{"CdAboveTheRootStaysThere", "cd ..; pwd; cd docs/../..; pwd", false, false, 0, "/\n/\n"},
	{"CdIntoAFileFails", "cd top.txt; pwd", false, false, 1, "/\n", false,
	 "kolvar: cd: top.txt: Not a directory\n"},
	{"CdIntoAVersion", "cd {V1}/docs; pwd; cat notes.txt; ls", false, false, 0,
	 "/{V1}/docs\nnotes v1\nnotes.txt\nreport.txt\n", true},
	{"CdByVersionName", "cd docs/@{first}; cat report.txt", false, false, 0, "report v1\n", true},
	{"LeadingSlashIsTheShareRoot", "cd docs; cat /top.txt", false, false, 0, "top\n"},
	{"DotDotOfAnOperandLeavesNoShare", "cat ../x", false, false, 1, "", false,
	 "leaves the share"},
	{"RestoreToRelativeToTheDirectory", "cd docs; restore {V1}/notes.txt --to back.txt; cat back.txt",
	 false, false, 0, "notes v1\n", true},
	{"OptionsAsOnTheCommandLine", "cd docs; versions --count report.txt; ls --json", false, false, 0,
	 "1\n{\n  \"path\": \"docs\",\n  \"version\": null,\n  \"entries\": ["},
	{"QuotedWordsAndEscapes", "cat \"top\".txt; cat to\\p.txt; cat $'top.txt'", false, false, 0,
	 "top\ntop\ntop\n"},
	{"ShellIsNotACommandOfTheShell", "shell", false, false, 2, "", false,
	 "kolvar: shell: unknown command\n"},
	{"UnknownCommand", "frob x; pwd", false, false, 2, "/\n", false,
	 "kolvar: frob: unknown command\n"},
	{"HelpOfACommand", "help snapshot create", false, false, 0,
	 "take a snapshot of DIR's tree\nUsage: [--at VERSION] snapshot create"},
};

class CliShellBatch : public testing::TestWithParam<RoadCase<BatchCase>> {};

TEST_P(CliShellBatch, StatusAndOutput)
{
	const BatchCase &c = *GetParam().c;
	if (cluster_missing(GetParam().road))
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	TestShare s(GetParam().road);
	std::string v1 = seed(s);
	std::string text = c.commands;
	// Each pass replaces the first marker, four characters long, and searches again from the
	// start, so the loop ends only because a label does not itself contain "{V1}".
	for (size_t at; (at = text.find("{V1}")) != std::string::npos;)
		text.replace(at, 4, v1);
	std::string expected = c.out;
	for (size_t at; (at = expected.find("{V1}")) != std::string::npos;)
		expected.replace(at, 4, v1);

	std::vector<std::string> argv = {KOLVAR_CLI_EXE, "-s", s.config(), "share", "shell"};
	if (c.stop_on_error)
		argv.push_back("--stop-on-error");
	std::string input = "/dev/null";
	if (c.from_stdin) {
		input = s.local_dir() + "/commands";
		// The temporary stream is flushed and closed at the end of this statement, before the
		// shell opens the file as its stdin.
		std::ofstream(input) << text;
	} else {
		argv.insert(argv.end(), {"-c", text});
	}
	Outcome o = run_program(argv, {}, input);
	EXPECT_EQ(o.exit_code, c.status) << o.err;
	// The form of comparison is chosen from the table's own text, before the label was put in.
	if (std::string(c.out).ends_with("["))
		EXPECT_TRUE(o.out.starts_with(expected)) << o.out;
	else if (std::string(c.out).find("Usage") != std::string::npos)
		EXPECT_NE(o.out.find(expected), std::string::npos) << o.out;
	else
		EXPECT_EQ(o.out, expected);
	EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Local, CliShellBatch,
			 testing::ValuesIn(road_cases(batch_cases, Road::local)),
			 case_name<BatchCase>);
INSTANTIATE_TEST_SUITE_P(Ceph, CliShellBatch,
			 testing::ValuesIn(road_cases(batch_cases, Road::ceph)),
			 case_name<BatchCase>);

// A name with control characters is shown quoted and can be typed back so.
TEST(CliShell, QuotedNamesTypedBack)
{
	TestShare s(Road::local);
	s.write("a\nb", "odd\n");
	// The C++ literal's "\\n" reaches the shell as a backslash and an n, which $'...' turns into
	// the newline of the name.
	Outcome o = s.kolvar({"shell", "-c", "ls; cat $'a\\nb'"});
	EXPECT_EQ(o.exit_code, 0) << o.err;
	EXPECT_EQ(o.out, "$'a\\nb'\nodd\n");
}

// The share's chain is connected once for all the commands of a shell.
TEST(CliShell, OneConnectionForAllCommands)
{
	TestShare s(Road::local);
	s.write("f.txt", "f\n");
	Outcome o = s.kolvar({"-d", "1", "shell", "-c", "ls; cat f.txt; stat f.txt; mkdir d; ls d"});
	EXPECT_EQ(o.exit_code, 0) << o.err;
	auto count = [&](const std::string &what) {
		std::size_t n = 0;
		// The search resumes one character after each hit, so each occurrence in the log is
		// counted.
		for (auto at = o.err.find(what); at != std::string::npos; at = o.err.find(what, at + 1))
			n++;
		return n;
	};
	EXPECT_EQ(count("kolvar: share share at "), 1u) << o.err;
	// One request line for each of the five commands: ls, cat, stat, mkdir and ls.
	EXPECT_EQ(count("kolvar: request: "), 5u) << o.err;
}

TEST(CliShell, ShareThatCannotBeConnected)
{
	TestShare s(Road::local);
	// Started directly, since the share named on the command line has to be one the configuration
	// lacks.
	Outcome o = run_program({KOLVAR_CLI_EXE, "-s", s.config(), "nosuch", "shell", "-c", "ls"});
	EXPECT_EQ(o.exit_code, 1);
	EXPECT_EQ(o.out, "");
	EXPECT_FALSE(o.err.empty());
}

struct WordsCase {
	const char *line;
	std::vector<Words> commands;
};

TEST(CoreShellWords, SplitLikeAShell)
{
	// Empty commands between semicolons vanish, but '' is a real, empty word. Adjacent pieces
	// join, so a'b'"c" is abc. '#' starts a comment only at the beginning of a word, and the
	// comment swallows a later ';'. '$' is not expanded inside quotes. In $'...', \001 is octal
	// and \x41 hexadecimal, giving byte 1 and then A.
	const WordsCase cases[] = {
		{"", {}},
		{"  ;; ; ", {}},
		{"ls", {{"ls"}}},
		{" ls  -l\tdocs ", {{"ls", "-l", "docs"}}},
		{"cd a; ls;pwd", {{"cd", "a"}, {"ls"}, {"pwd"}}},
		{"cat 'a b;c' \"d \\\" e\" f\\ g", {{"cat", "a b;c", "d \" e", "f g"}}},
		{"cat ''", {{"cat", ""}}},
		{"cat a'b'\"c\"", {{"cat", "abc"}}},
		{"cat $'a\\nb\\t\\e\\\\\\'\\001\\x41'", {{"cat", "a\nb\t\033\\'\001A"}}},
		{"cat $'\\302\\205'", {{"cat", "\302\205"}}},
		{"ls # cat x; rm y", {{"ls"}}},
		{"cat a#b", {{"cat", "a#b"}}},
		{"cat '$x' \"$y\"", {{"cat", "$x", "$y"}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(split_commands(c.line), c.commands) << c.line;
}

// What completion inserts for a name splits back into that name.
TEST(CoreShellWords, QuotedBackSplitsIntoItself)
{
	// Each name would break if inserted bare: "semi;colon" would become two commands, "#hash" a
	// comment, and the empty name no word at all; "plain" is the control.
	for (std::string name : {"plain", "", "a b", "it's", "q\"x", "back\\slash", "semi;colon",
				 "#hash", "do$lar", "tab\tand\nnewline", "esc\033[31m", "c1\302\205",
				 "del\177", "quote'and\nnewline"}) {
		std::vector<Words> split = split_commands("cat " + cli::quote_word(name));
		// Must stop the test on failure, as split[0] is read next.
		ASSERT_EQ(split.size(), 1u) << name;
		EXPECT_EQ(split[0], (Words {"cat", name})) << cli::quote_word(name);
	}
}

TEST(CoreShellWords, UnterminatedQuotesRefused)
{
	// The last line ends in a backslash inside the quote, so the escape has nothing to apply to
	// and the quote is still open.
	for (const char *line : {"cat 'a", "cat \"a", "cat $'a", "cat $'a\\"})
		EXPECT_THROW(split_commands(line), cli::UsageError) << line;
}

} // namespace
} // namespace kolvar::clitest
