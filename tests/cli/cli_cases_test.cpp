// Black-box runs of the kolvar program from one table of cases, each in a
// share of its own holding the same story:
//
//   top.txt, link -> top.txt, docs/{report.txt, notes.txt, sub/deep.txt}
//   snapshot "first" of the share root                         -> {V1}
//   report.txt and deep.txt changed, notes.txt deleted, new.txt added
//   snapshot "second" of docs                                  -> {V2}
//   report.txt changed again
//
// Cases marked for the cluster also run there (ctest label "ceph").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "road_cases.hpp"
#include "test_share.hpp"

namespace kolvar::clitest {
namespace {

// Labels of the two snapshots as the program under test names them. They are known only once
// tell_story has run, so the table writes {V1} and {V2} and Env::fill puts the real values in
// later.
struct Story {
	// v1 belongs to a snapshot of the share root, so it covers everything in the share. v2 belongs
	// to a snapshot of docs and says nothing about top.txt or link.
	std::string v1, v2;
};

// The order of the steps is what the expected outputs rest on: each file is changed, removed or
// added on a chosen side of the two snapshots. Moving a write across a snapshot call changes which
// versions exist and what they hold. Contents such as "report v1\n" are 10 bytes long, and several
// cases check that size.
Story tell_story(TestShare &s)
{
	Story story;
	s.write("top.txt", "top v1\n");
	s.make_symlink("top.txt", "link");
	s.make_dir("docs");
	s.make_dir("docs/sub");
	s.write("docs/report.txt", "report v1\n");
	s.write("docs/notes.txt", "notes v1\n");
	s.write("docs/sub/deep.txt", "deep v1\n");
	// 1700000000 is 2023-11-14 22:13:20 UTC. The cases that print times spell this moment out, in
	// UTC and as 2023-11-15 00:13:20 +0200, so the number and those strings have to change
	// together.
	story.v1 = s.snapshot(".", "first", 1700000000);
	s.write("docs/report.txt", "report v2\n");
	// Removed between the snapshots, so notes.txt exists in {V1} alone. The cases for deleted
	// files, for a missing source in {V2} and for "removed notes.txt" in the tree diff depend on
	// it.
	s.remove("docs/notes.txt");
	// The last change to deep.txt, so its live content equals {V2} and differs from {V1}.
	// "versions --changed" on it therefore lists {V1} alone.
	s.write("docs/sub/deep.txt", "deep v2\n");
	// Added after "first" and before "second": new.txt has {V2} as its one version, and reading it
	// in {V1} has to fail with "No such file or directory".
	s.write("docs/new.txt", "new\n");
	// One hour after "first", at 23:13:20 UTC. The gap lets "--at 2023-11-15 01:00" fall between
	// the two: at UTC+2 that is 23:00 UTC, so the newest version not later than it is {V1}, and
	// the case expects "report v1".
	story.v2 = s.snapshot("docs", "second", 1700003600);
	// A third content makes the live report.txt differ from both versions. A read that lands in
	// the wrong tree then shows at once as v1, v2 or v3.
	s.write("docs/report.txt", "report v3\n");
	return story;
}

// What a case sees: its share, the story's labels, and text with {V1},
// {V2} and {LOCAL} filled in.
struct Env {
	// Both members are references, so the share and the story have to outlive the Env. The test
	// body keeps all three as locals, declared in that order.
	TestShare &share;
	const Story &story;

	// Takes the text by value and replaces the marks in place, so table entries stay as written
	// and can be filled for any share. Text without a known mark comes back unchanged:
	// "docs/@{latest}/report.txt" keeps its braces because "{latest}" is not in the list. Filling
	// text twice does no harm.
	std::string fill(std::string text) const
	{
		const std::pair<std::string, std::string> marks[] = {
			{"{V1}", story.v1}, {"{V2}", story.v2}, {"{LOCAL}", share.local_dir()}};
		// The search starts again from the beginning after every replacement, so a mark that
		// occurs several times is replaced everywhere. The loop ends only because a value does not
		// contain its own mark; a value that did would keep it running for ever.
		for (const auto &[mark, value] : marks)
			for (size_t at; (at = text.find(mark)) != std::string::npos;)
				text.replace(at, mark.size(), value);
		return text;
	}
	// Fills the arguments itself, unlike share.kolvar_ok, whose callers in the table pass text
	// through fill first when it holds a mark. Output that is not valid JSON makes parse throw,
	// which gtest reports as a failure of the running case.
	nlohmann::json json_of(const std::vector<std::string> &args) const
	{
		std::vector<std::string> filled;
		for (const auto &a : args)
			filled.push_back(fill(a));
		return nlohmann::json::parse(share.kolvar_ok(filled));
	}
};

// Empty text gives an empty vector, and the newline at the end adds no empty last line: "a\nb\n"
// gives two elements. Whether the last newline was there at all cannot be seen from the result, so
// cases that care compare the whole output instead.
std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// Works on a copy, so the caller's vector keeps its order. It serves comparisons in which the
// order of the lines does not matter.
std::vector<std::string> sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

using Check = std::function<void(const Env &, const Outcome &)>;

// One row of the table. The rows are initialised by position, so a field added anywhere but at the
// end shifts the meaning of the values in every row that reaches that far. The text in args, out
// and err may hold the marks; the test fills them before use.
struct Case {
	const char *name;
	bool on_cluster;
	std::vector<std::string> args;
	int exit_code;
	// An empty string and nullopt differ: "" demands that nothing was printed, while nullopt
	// compares nothing and leaves the output to check.
	std::optional<std::string> out; // exact; nullopt: left to check
	// With "*" the text is not compared, but a case that expects a non-zero exit code must still
	// have printed something to stderr.
	std::string err = "";           // exact stderr ("" for a clean run); "*": not checked
	// Runs after the command and after the comparisons above it, with the share still in place, so
	// it can look at the outcome and also run further commands.
	Check check = nullptr;
	// Runs after the story has been told and before the command, so it can use the labels and
	// change the share that this one case sees.
	std::function<void(const Env &)> before = nullptr;
};

// Carries its own newline, so a message built with it is a complete line of stderr.
const char *const erofs = "Read-only file system\n";

// The rows call this while the table is being built, when no share and no labels exist yet. The
// path therefore goes in with its marks, and the test fills the finished line: refused("rm",
// "docs/{V1}/report.txt") becomes the exact text the program prints for that share.
std::string refused(const std::string &cmd, const std::string &path)
{
	return "kolvar: " + cmd + ": " + path + ": " + erofs;
}

// The mode and modification time of a live object equal those of a version.
void same_mode_and_mtime(const Env &env, const std::string &live, const std::string &version)
{
	// Both sides come from the program's own stat, so the times are compared in the full precision
	// of its JSON and not as rounded text.
	auto now = env.json_of({"stat", "--json", live});
	auto then = env.json_of({"stat", "--json", version});
	EXPECT_EQ(now["mode"], then["mode"]);
	EXPECT_EQ(now["mtime"], then["mtime"]);
	// A null version is how the JSON shows a live object. Without this, a stat that answered from
	// the snapshot for both paths would compare equal and prove nothing.
	EXPECT_EQ(now["version"], nullptr);
}

// Every parameter reaches its row through p.c, so the rows must stay where they are for the whole
// run. The static table is built at the first call and is shared by both instantiations below.
const std::vector<Case> &cases()
{
	static const std::vector<Case> table = {
		// previous versions
		{"VersionsOfFileInSnapshottedDirs", true, {"versions", "docs/report.txt"}, 0,
		 std::nullopt, "", [](const Env &e, const Outcome &o) {
			 // Only membership matters here, so both sides are sorted. The order of the list has
			 // its own cases, VersionsNewestFirst and VersionsOldestFirst.
			 EXPECT_EQ(sorted(lines(o.out)), sorted({e.story.v1, e.story.v2}));
		 }},
		{"VersionsCount", true, {"versions", "--count", "docs/report.txt"}, 0, "2\n"},
		{"VersionsOfTopLevelFile", true, {"versions", "top.txt"}, 0, "{V1}\n"},
		{"VersionsJson", true, {"versions", "--json", "docs"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 EXPECT_EQ(j["path"], "docs");
			 EXPECT_EQ(j["count"], 2);
			 // Fatal on purpose: the lines below index the first two elements. The macro returns
			 // from this lambda alone, which is enough because the test does nothing after the
			 // check.
			 ASSERT_EQ(j["versions"].size(), 2u);
			 // newest first, each with its snapshot, as JSON of its own kind
			 EXPECT_EQ(j["versions"][0]["label"], e.story.v2);
			 EXPECT_EQ(j["versions"][1]["label"], e.story.v1);
			 EXPECT_EQ(j["versions"][0]["snapshot"], "second");
			 EXPECT_EQ(j["versions"][1]["snapshot"], "first");
			 EXPECT_EQ(j["versions"][0]["type"], "directory");
			 // Four characters because the mode is an octal string with its leading zero, such as
			 // "0644", and not a number.
			 EXPECT_EQ(j["versions"][0]["mode"].get<std::string>().size(), 4u);
			 // The exact time is compared on the local road only; there it has to be the
			 // 1700000000 that tell_story passed for "first".
			 if (e.share.road() == Road::local)
				 EXPECT_EQ(j["versions"][1]["time"], "2023-11-14T22:13:20.000000000Z");
		 }},
		{"VersionsCountJson", false, {"versions", "--count", "--json", "top.txt"}, 0,
		 std::nullopt, "", [](const Env &, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 EXPECT_EQ(j["count"], 1);
			 // With --count the JSON keeps the number and drops the list, so a reader of this form
			 // must not expect "versions" to be there.
			 EXPECT_FALSE(j.contains("versions"));
		 }},
		{"VersionsOfMissing", false, {"versions", "docs/nothing"}, 1, "",
		 "kolvar: versions: docs/nothing: No such file or directory\n"},
		{"VersionsNewestFirst", true, {"versions", "docs/report.txt"}, 0, "{V2}\n{V1}\n"},
		{"VersionsOldestFirst", true, {"versions", "--oldest-first", "docs/report.txt"}, 0,
		 "{V1}\n{V2}\n"},
		{"VersionsOnlyWhereItExists", true, {"versions", "docs/new.txt"}, 0, "{V2}\n"},
		{"VersionsOfPathGoneFromLive", true, {"versions", "docs/notes.txt"}, 0, "{V1}\n"},
		{"VersionsCountOfPathGoneFromLive", false, {"versions", "--count", "docs/notes.txt"}, 0,
		 "1\n"},
		{"VersionsFoldOneSnapshotSeenTwice", false, {"versions", "docs"}, 0, "{V2}\n{V1}\n", "",
		 nullptr, [](const Env &e) {
			 // a snapshot of docs born in the same second as the root's "first":
			 // docs/.snap has "_first_N" and "again" with one label
			 e.share.snapshot("docs", "again", 1700000000);
		 }},
		{"VersionsLongUtc", false, {"versions", "-l", "--utc", "docs/report.txt"}, 0,
		 std::nullopt, "", [](const Env &e, const Outcome &o) {
			 auto l = lines(o.out);
			 ASSERT_EQ(l.size(), 2u) << o.out;
			 // The 10 is the size of "report v2\n" in bytes. The time is 1700003600 in UTC
			 // although the test sets TZ two hours ahead, which shows that --utc wins over the
			 // local zone.
			 EXPECT_TRUE(l[0].starts_with(e.story.v2 + "  2023-11-14 23:13:20 +0000  second  "
						      "regular file  10  ")) << l[0];
			 EXPECT_TRUE(l[1].starts_with(e.story.v1 + "  2023-11-14 22:13:20 +0000  first  "
						      "regular file  10  ")) << l[1];
		 }},
		{"VersionsLongLocalTime", false, {"versions", "-l", "top.txt"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 // TZ is set to UTC-2 (POSIX sign) for every case
			 EXPECT_TRUE(o.out.starts_with(e.story.v1 + "  2023-11-15 00:13:20 +0200  first  "))
				 << o.out;
		 }},
		{"VersionsChanged", false, {"versions", "--changed", "docs/sub/deep.txt"}, 0,
		 "{V1}\n"},
		{"VersionsChangedNoneSinceFirst", false, {"versions", "--changed", "top.txt"}, 0, ""},
		{"VersionsChangedOfGoneFile", false, {"versions", "--changed", "docs/notes.txt"}, 0,
		 "{V1}\n"},
		{"AtLatest", true, {"--at", "latest", "cat", "docs/report.txt"}, 0, "report v2\n"},
		{"AtLatestBefore", true, {"--at", "latest~1", "cat", "docs/report.txt"}, 0,
		 "report v1\n"},
		{"AtLatestTooFar", false, {"--at", "latest~2", "cat", "docs/report.txt"}, 1, "",
		 "kolvar: cat: docs/report.txt: no version latest~2 (2 versions)\n"},
		{"AtSnapshotName", true, {"--at", "second", "cat", "docs/sub/deep.txt"}, 0, "deep v2\n"},
		{"AtAncestorSnapshotName", true, {"--at", "first", "cat", "docs/sub/deep.txt"}, 0,
		 "deep v1\n"},
		{"AtLocalTime", false, {"--at", "2023-11-15 01:00", "cat", "docs/report.txt"}, 0,
		 "report v1\n"},
		{"AtLocalTimeBeforeAll", false, {"--at", "2020-01-01", "cat", "docs/report.txt"}, 1, "",
		 "kolvar: cat: docs/report.txt: no version at or before 2020-01-01\n"},
		{"NamedVersionInPath", true, {"cat", "docs/@{latest}/report.txt"}, 0, "report v2\n"},
		{"NamedVersionLastInPath", false, {"cat", "docs/report.txt/@{first}"}, 0, "report v1\n"},
		{"NamedVersionLatestBefore", false, {"cat", "@{latest~1}/docs/sub/deep.txt"}, 0,
		 "deep v1\n"},
		{"NamedVersionErrorsNameTheVersion", false, {"rm", "docs/@{latest}/report.txt"}, 1, "",
		 "kolvar: rm: docs/@{latest}/report.txt (version {V2}): Read-only file system\n"},
		{"NamedVersionAndTokenRefused", false, {"cat", "docs/@{latest}/{V1}/report.txt"}, 1, "",
		 "kolvar: cat: docs/@{latest}/{V1}/report.txt: two versions: @{latest} and {V1}\n"},
		{"NamedVersionRestoreNeverInto", false, {"restore", "docs/{V1}/report.txt", "--to",
		 "docs/@{latest}/report.txt"}, 1, "",
		 "kolvar: restore: docs/@{latest}/report.txt: Read-only file system\n"},
		{"AtNameErrorsNameTheVersion", false, {"--at", "latest", "rm", "docs/report.txt"}, 1, "",
		 "kolvar: rm: docs/report.txt (version {V2}): Read-only file system\n"},
		{"ErrorsNameTheVersion", true, {"--at", "{V1}", "rm", "top.txt"}, 1, "",
		 "kolvar: rm: top.txt (version {V1}): Read-only file system\n"},
		{"DebugLevelOneShowsTheRequest", false, {"-d", "1", "cat", "top.txt"}, 0, "top v1\n", "*",
		 [](const Env &, const Outcome &o) {
			 // Three cases together pin down what each debug level adds: level 1 shows the request
			 // and the chain, level 3 the objects opened, and level 10 the trace of the snapshot
			 // directories. Each of the first two also checks that a line of a higher level is
			 // absent.
			 EXPECT_NE(o.err.find("kolvar: request: cat top.txt\n"), std::string::npos) << o.err;
			 EXPECT_NE(o.err.find("chain \"orvane posix\""), std::string::npos) << o.err;
			 EXPECT_EQ(o.err.find("kolvar: opening"), std::string::npos) << o.err;
		 }},
		{"DebugLevelThreeShowsEachObject", false, {"-d", "3", "cat", "docs/{V1}/report.txt"}, 0,
		 "report v1\n", "*", [](const Env &e, const Outcome &o) {
			 // The path is logged without its token and the version is named apart, so the same
			 // file reads alike however the version was given on the command line.
			 EXPECT_NE(o.err.find("kolvar: opening docs/report.txt at " + e.story.v1 + "\n"),
				   std::string::npos) << o.err;
			 EXPECT_EQ(o.err.find("enumerating"), std::string::npos) << o.err;
		 }},
		{"DebugLogShowsTrace", false, {"-d", "10", "versions", "docs"}, 0, std::nullopt, "*",
		 [](const Env &, const Outcome &o) {
			 EXPECT_NE(o.err.find("enumerating shadow copy dir at docs/.snap"),
				   std::string::npos) << o.err;
		 }},

		// reading previous versions: the token anywhere, or --at
		{"CatLive", true, {"cat", "docs/report.txt"}, 0, "report v3\n"},
		{"CatTokenInMiddle", true, {"cat", "docs/{V1}/report.txt"}, 0, "report v1\n"},
		{"CatTokenFirst", true, {"cat", "{V2}/docs/report.txt"}, 0, "report v2\n"},
		{"CatTokenLast", true, {"cat", "docs/report.txt/{V1}"}, 0, "report v1\n"},
		{"CatAt", true, {"--at", "{V2}", "cat", "docs/sub/deep.txt"}, 0, "deep v2\n"},
		{"CatAtAfterCommand", false, {"cat", "docs/sub/deep.txt", "--at", "{V1}"}, 0,
		 "deep v1\n"},
		{"CatDeletedSince", true, {"cat", "docs/{V1}/notes.txt"}, 0, "notes v1\n"},
		{"CatNotYetThere", true, {"cat", "docs/{V1}/new.txt"}, 1, "",
		 "kolvar: cat: docs/{V1}/new.txt: No such file or directory\n"},
		{"CatNoSuchSnapshot", false, {"cat", "docs/@GMT-2001.01.01-00.00.00/report.txt"}, 1,
		 "", "kolvar: cat: docs/@GMT-2001.01.01-00.00.00/report.txt: No such file or directory\n"},
		{"CatInsideShareAfterDotDot", false, {"cat", "docs/../top.txt"}, 0, "top v1\n"},
		{"LsPreviousVersion", true, {"ls", "docs/{V1}"}, 0, "notes.txt\nreport.txt\nsub\n"},
		{"LsLiveHidesSnapdir", true, {"ls", "docs"}, 0, "new.txt\nreport.txt\nsub\n"},
		{"LsRootOfVersion", false, {"ls", "{V1}"}, 0, "docs\nlink\ntop.txt\n"},
		{"LsJson", true, {"ls", "--json", "docs/{V2}"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 // The version is a field of the whole listing and not of each entry, since one
			 // listing shows one moment.
			 EXPECT_EQ(j["version"], e.story.v2);
			 std::vector<std::string> names;
			 for (const auto &entry : j["entries"])
				 names.push_back(entry["name"]);
			 // The entries come sorted by name, and the next two checks rely on it: index 1 is
			 // report.txt with its 10 bytes and index 2 is the directory sub.
			 EXPECT_EQ(names, (std::vector<std::string> {"new.txt", "report.txt", "sub"}));
			 EXPECT_EQ(j["entries"][1]["size"], 10);
			 EXPECT_EQ(j["entries"][2]["type"], "directory");
		 }},
		{"LsLong", false, {"ls", "-l", "{V1}"}, 0, std::nullopt, "",
		 [](const Env &, const Outcome &o) {
			 auto l = lines(o.out);
			 ASSERT_EQ(l.size(), 3u);
			 // The lines are sorted by name as well: docs comes first and shows "d", then link
			 // shows "l" together with its target.
			 EXPECT_EQ(l[0].substr(0, 1), "d");
			 EXPECT_TRUE(l[1].starts_with("l")) << l[1];
			 EXPECT_TRUE(l[1].ends_with("link -> top.txt")) << l[1];
		 }},
		{"StatJson", true, {"stat", "--json", "docs/{V1}/report.txt"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 // The token is taken out of the path and reported under "version", so the path is the
			 // one the object has in the live tree.
			 EXPECT_EQ(j["path"], "docs/report.txt");
			 EXPECT_EQ(j["version"], e.story.v1);
			 EXPECT_EQ(j["type"], "regular file");
			 EXPECT_EQ(j["size"], 10);
		 }},
		{"StatText", false, {"stat", "{V1}/link"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 EXPECT_NE(o.out.find("version: " + e.story.v1 + "\n"), std::string::npos);
			 // stat describes the link itself. Had it followed the link, the type would be
			 // "regular file", that of top.txt.
			 EXPECT_NE(o.out.find("type: symbolic link\n"), std::string::npos) << o.out;
		 }},
		{"ReadlinkOfVersion", false, {"readlink", "{V1}/link"}, 0, "top.txt\n"},
		{"RealpathInsideSnapshot", false, {"realpath", "docs/{V1}/report.txt"}, 0,
		 std::nullopt, "", [](const Env &, const Outcome &o) {
			 // The full path depends on where the share was made, so only its fixed parts are
			 // compared: it passes through a .snap directory and ends in the name of the file.
			 EXPECT_NE(o.out.find("/.snap/"), std::string::npos) << o.out;
			 EXPECT_TRUE(o.out.ends_with("/report.txt\n")) << o.out;
		 }},
		{"XattrListAndRead", false, {"setxattr", "top.txt", "user.note", "hello"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // The case's own command set the attribute; the check then reads it, lists it and
			 // removes it in that order. The last read has to fail with exit code 1, which proves
			 // that the removal took effect.
			 EXPECT_EQ(e.share.kolvar_ok({"xattr", "top.txt", "user.note"}), "hello\n");
			 EXPECT_NE(e.share.kolvar_ok({"xattr", "top.txt"}).find("user.note\n"),
				   std::string::npos);
			 e.share.kolvar_ok({"rmxattr", "top.txt", "user.note"});
			 EXPECT_EQ(e.share.kolvar({"xattr", "top.txt", "user.note"}).exit_code, 1);
		 }},
		{"AclOfVersion", false, {"acl", "docs/{V1}/report.txt"}, 0, std::nullopt, "",
		 [](const Env &, const Outcome &o) {
			 EXPECT_TRUE(o.out.starts_with("owner: ")) << o.out;
			 EXPECT_NE(o.out.find("allow owner: "), std::string::npos) << o.out;
		 }},
		{"DfOfVersion", false, {"df", "docs/{V1}"}, 0, std::nullopt, "",
		 [](const Env &, const Outcome &o) {
			 EXPECT_TRUE(o.out.starts_with("block size: ")) << o.out;
		 }},
		{"GetVersionToLocalFile", true, {"get", "docs/{V1}/report.txt", "{LOCAL}/out.txt"}, 0,
		 "", "", [](const Env &e, const Outcome &) {
			 // Read directly with a stream and not through the share, because the target of get is
			 // a local path outside it.
			 std::ifstream in(e.share.local_dir() + "/out.txt");
			 std::stringstream s;
			 s << in.rdbuf();
			 EXPECT_EQ(s.str(), "report v1\n");
		 }},
		{"GetMissingLeavesNoLocalFile", false,
		 {"get", "docs/{V2}/notes.txt", "{LOCAL}/out.txt"}, 1, "",
		 "kolvar: get: docs/{V2}/notes.txt: No such file or directory\n",
		 [](const Env &e, const Outcome &) {
			 // The source is missing from {V2}, so the local directory must still be empty: a
			 // failed get may not leave even an empty out.txt behind.
			 EXPECT_TRUE(std::filesystem::is_empty(e.share.local_dir()));
		 }},

		// paths that leave the share are refused before anything runs: a
		// request that fails (1), while a malformed --at is a usage error (2)
		{"RefuseDotDotAboveRoot", true, {"cat", "../etc/passwd"}, 1, "",
		 "kolvar: cat: ../etc/passwd: leaves the share ('..' above the share root)\n"},
		{"RefuseDotDotDeeper", false, {"ls", "docs/../../x"}, 1, "",
		 "kolvar: ls: docs/../../x: leaves the share ('..' above the share root)\n"},
		{"RefuseDotDotAfterToken", false, {"stat", "{V1}/.."}, 1, "",
		 "kolvar: stat: {V1}/..: leaves the share ('..' above the share root)\n"},
		{"RefuseAbsolute", true, {"cat", "/etc/passwd"}, 1, "",
		 "kolvar: cat: /etc/passwd: absolute path; paths are relative to the share root\n"},
		{"RefuseOutsideDestination", false, {"mv", "top.txt", "../top.txt"}, 1, "",
		 "kolvar: mv: ../top.txt: leaves the share ('..' above the share root)\n",
		 [](const Env &e, const Outcome &) { EXPECT_EQ(e.share.read("top.txt"), "top v1\n"); }},
		{"RefuseTwoMoments", false, {"cat", "{V1}/docs/{V2}/report.txt"}, 1, "",
		 "kolvar: cat: {V1}/docs/{V2}/report.txt: two different @GMT tokens: {V1} and {V2}\n"},
		{"RefuseEpochToken", false, {"rm", "@GMT-1970.01.01-00.00.00/top.txt"}, 1, "",
		 "kolvar: rm: @GMT-1970.01.01-00.00.00/top.txt: no previous version is as old as "
		 "@GMT-1970.01.01-00.00.00\n",
		 [](const Env &e, const Outcome &) { EXPECT_EQ(e.share.read("top.txt"), "top v1\n"); }},
		{"RefuseBadAt", false, {"--at", "@GMT-2023.13.01-00.00.00", "cat", "top.txt"}, 2, "",
		 "kolvar: cat: --at: not a previous-version token (want @GMT-YYYY.MM.DD-HH.MM.SS): "
		 "'@GMT-2023.13.01-00.00.00'\n"},
		{"AtUnknownName", false, {"--at", "yesterday", "cat", "top.txt"}, 1, "",
		 "kolvar: cat: top.txt: no version named yesterday (a snapshot name, latest, "
		 "latest~N, a local time or @GMT-YYYY.MM.DD-HH.MM.SS)\n"},

		// changes to a previous version are refused by the chain
		{"RmVersionRefused", true, {"rm", "docs/{V1}/report.txt"}, 1, "",
		 refused("rm", "docs/{V1}/report.txt"),
		 [](const Env &e, const Outcome &) {
			 // The error message alone would not show that the file survived, so the version is
			 // read again. The arguments of kolvar_ok are not filled for the caller, hence the
			 // explicit fill.
			 EXPECT_EQ(e.share.kolvar_ok({"cat", e.fill("docs/{V1}/report.txt")}),
				   "report v1\n");
		 }},
		{"RmdirVersionRefused", false, {"rmdir", "docs/sub/{V1}"}, 1, "",
		 refused("rmdir", "docs/sub/{V1}")},
		{"MkdirVersionRefused", true, {"mkdir", "docs/{V1}/new"}, 1, "",
		 refused("mkdir", "docs/{V1}/new")},
		{"MvOutOfVersionIsCrossDevice", true, {"mv", "docs/{V1}/report.txt", "docs/r.txt"}, 1,
		 "", "kolvar: mv: docs/{V1}/report.txt: Invalid cross-device link\n"},
		{"MvIntoVersionRefused", false, {"mv", "top.txt", "{V1}/moved.txt"}, 1, "",
		 refused("mv", "{V1}/moved.txt")},
		{"ChmodVersionRefused", false, {"chmod", "600", "docs/{V1}/report.txt"}, 1, "",
		 refused("chmod", "docs/{V1}/report.txt")},
		{"TouchVersionRefused", false, {"touch", "docs/{V1}/report.txt"}, 1, "",
		 refused("touch", "docs/{V1}/report.txt")},
		{"LnVersionRefused", false, {"ln", "top.txt", "{V1}/hard"}, 1, "",
		 refused("ln", "{V1}/hard")},
		{"SymlinkVersionRefused", false, {"ln", "-s", "top.txt", "{V1}/soft"}, 1, "",
		 refused("ln", "{V1}/soft")},
		{"SetxattrVersionRefused", false, {"setxattr", "{V1}/top.txt", "user.a", "b"}, 1, "",
		 refused("setxattr", "{V1}/top.txt")},
		{"RmxattrVersionRefused", false, {"rmxattr", "{V1}/top.txt", "user.a"}, 1, "",
		 refused("rmxattr", "{V1}/top.txt")},
		{"PutVersionRefusedLeavesNothing", true, {"put", "{LOCAL}/in.txt", "docs/{V1}/x.txt"}, 1,
		 "", refused("put", "docs/{V1}/x.txt"),
		 [](const Env &e, const Outcome &) {
			 // The live docs has exactly the names the story left, so the refused put created
			 // neither x.txt in the live tree nor a temporary file beside it.
			 EXPECT_EQ(e.share.names("docs"),
				   (std::vector<std::string> {"new.txt", "report.txt", "sub"}));
		 },
		 [](const Env &e) { std::ofstream(e.share.local_dir() + "/in.txt") << "in\n"; }},

		// changes to the live tree
		{"PutLive", true, {"put", "{LOCAL}/in.txt", "docs/put.txt"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 EXPECT_EQ(e.share.read("docs/put.txt"), "in\n");
			 // The full list of names, and not just the new one, so that a temporary file left
			 // over from the upload would fail the case.
			 EXPECT_EQ(e.share.names("docs"), (std::vector<std::string> {
				 "new.txt", "put.txt", "report.txt", "sub"}));
		 },
		 [](const Env &e) { std::ofstream(e.share.local_dir() + "/in.txt") << "in\n"; }},
		{"PutMissingLocalFile", false, {"put", "{LOCAL}/none", "docs/report.txt"}, 1, "",
		 "kolvar: put: {LOCAL}/none: No such file or directory\n",
		 [](const Env &e, const Outcome &) {
			 // A put that opened its target before finding the source missing would have emptied
			 // report.txt; the old content shows that it did not.
			 EXPECT_EQ(e.share.read("docs/report.txt"), "report v3\n");
		 }},
		{"MvLive", false, {"mv", "docs/new.txt", "moved.txt"}, 0, "", "",
		 [](const Env &e, const Outcome &) { EXPECT_EQ(e.share.read("moved.txt"), "new\n"); }},
		{"RmLiveMissing", false, {"rm", "docs/none"}, 1, "",
		 "kolvar: rm: docs/none: No such file or directory\n"},
		{"MkdirChmodTouchLnLive", false, {"mkdir", "docs/made"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // The steps build on each other: docs/made comes from the case's command, t is made
			 // inside it, and both links refer to t.
			 e.share.kolvar_ok({"chmod", "700", "docs/made"});
			 EXPECT_EQ(e.json_of({"stat", "--json", "docs/made"})["mode"], "0700");
			 e.share.kolvar_ok({"touch", "docs/made/t"});
			 e.share.kolvar_ok({"ln", "docs/made/t", "docs/made/h"});
			 e.share.kolvar_ok({"ln", "-s", "t", "docs/made/s"});
			 EXPECT_EQ(e.share.names("docs/made"), (std::vector<std::string> {"h", "s", "t"}));
			 // The count is 2 for the names t and h. The symbolic link s holds only the text "t"
			 // and adds nothing to the count.
			 EXPECT_EQ(e.json_of({"stat", "--json", "docs/made/t"})["links"], 2);
			 EXPECT_EQ(e.share.kolvar_ok({"readlink", "docs/made/s"}), "t\n");
		 }},
		{"ChmodBadMode", false, {"chmod", "rwx", "top.txt"}, 2, "",
		 "kolvar: chmod: rwx: not an octal mode (e.g. 644)\n"},

		// restore
		{"RestoreFileOverLive", true, {"restore", "docs/{V1}/report.txt"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 EXPECT_EQ(e.share.read("docs/report.txt"), "report v1\n");
			 // The before step set the live file to mode 600, so the modes agree only if restore
			 // put back the mode along with the content.
			 same_mode_and_mtime(e, "docs/report.txt", e.fill("docs/{V1}/report.txt"));
			 // No extra name may appear in docs, so whatever restore used on the way to replacing
			 // the file is gone again.
			 EXPECT_EQ(e.share.names("docs"),
				   (std::vector<std::string> {"new.txt", "report.txt", "sub"}));
		 },
		 [](const Env &e) { e.share.kolvar_ok({"chmod", "600", "docs/report.txt"}); }},
		{"RestoreDeletedFileTo", true, {"--at", "{V1}", "restore", "docs/notes.txt", "--to",
		 "docs/notes-back.txt"}, 0, "", "", [](const Env &e, const Outcome &) {
			 // The --at version applies to the source only. The path after --to names a place in
			 // the live tree, where notes.txt itself no longer exists.
			 EXPECT_EQ(e.share.read("docs/notes-back.txt"), "notes v1\n");
		 }},
		{"RestoreTree", true, {"restore", "{V1}/docs"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // Without --to the destination is the same path in the live tree, so {V1}/docs goes
			 // over docs. The three files cover a changed file, a deleted one and a changed one a
			 // level deeper.
			 EXPECT_EQ(e.share.read("docs/report.txt"), "report v1\n");
			 EXPECT_EQ(e.share.read("docs/notes.txt"), "notes v1\n");
			 EXPECT_EQ(e.share.read("docs/sub/deep.txt"), "deep v1\n");
			 // live entries the version lacks stay, nothing else is left behind
			 EXPECT_EQ(e.share.read("docs/new.txt"), "new\n");
			 EXPECT_EQ(e.share.names("docs"), (std::vector<std::string> {
				 "new.txt", "notes.txt", "report.txt", "sub"}));
			 same_mode_and_mtime(e, "docs/sub/deep.txt", e.fill("{V1}/docs/sub/deep.txt"));
			 same_mode_and_mtime(e, "docs/sub", e.fill("{V1}/docs/sub"));
		 }},
		{"RestoreTreeTo", false, {"restore", "{V2}/docs", "--to", "copy"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 EXPECT_EQ(e.share.names("copy"),
				   (std::vector<std::string> {"new.txt", "report.txt", "sub"}));
			 EXPECT_EQ(e.share.read("copy/report.txt"), "report v2\n");
			 EXPECT_EQ(e.share.read("copy/sub/deep.txt"), "deep v2\n");
			 // Creating entries in a directory moves its modification time, so this equality holds
			 // only if the time of "copy" is set after everything inside it has been written.
			 same_mode_and_mtime(e, "copy", e.fill("{V2}/docs"));
		 }},
		// reads write nothing: no snapshot directory is made to be looked at
		{"ReadsMakeNoSnapshotDirectory", false, {"restore", "{V1}/docs", "--to", "copy"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // The restore has already made "copy". These commands then look at directories with
			 // and without snapshots of their own, including one inside a version and one .snap
			 // listed by name.
			 e.share.kolvar_ok({"versions", "docs/sub/deep.txt"});
			 e.share.kolvar_ok({"versions", "copy/sub"});
			 e.share.kolvar_ok({"ls", "docs/sub/.snap"});
			 e.share.kolvar_ok({"ls", e.fill("{V1}/docs/sub")});
			 e.share.kolvar_ok({"snapshot", "ls", "copy"});
			 for (const char *dir : {"docs/sub/.snap", "copy/.snap", "copy/sub/.snap", ".snap/first/.snap",
						 ".snap/first/docs/.snap"})
				 EXPECT_FALSE(std::filesystem::exists(e.share.disk_root() + "/" + dir)) << dir;
			 // The counterpart to the loop above: a snapshot directory that really was made is
			 // visible under the same root. Were disk_root wrong, the checks for absence would
			 // pass for the wrong reason, and this one would fail.
			 EXPECT_TRUE(std::filesystem::is_directory(e.share.disk_root() + "/docs/.snap/second"));
		 }},
		{"RestoreRootLink", false, {"restore", "{V1}/link", "--to", "link2"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // The link is restored as a link with its old text and not as a copy of the file it
			 // points to.
			 EXPECT_EQ(e.share.kolvar_ok({"readlink", "link2"}), "top.txt\n");
		 }},
		{"RestoreNeedsVersion", true, {"restore", "docs/report.txt"}, 2, "",
		 "kolvar: restore: docs/report.txt: not a previous version (put an @GMT token in the "
		 "path or use --at)\n"},
		{"RestoreMissing", false, {"restore", "docs/{V2}/notes.txt"}, 1, "",
		 "kolvar: restore: docs/{V2}/notes.txt: No such file or directory\n"},
		{"RestoreIntoVersionRefused", false, {"restore", "docs/{V1}/report.txt", "--to",
		 "docs/{V2}/report.txt"}, 1, "", refused("restore", "docs/{V2}/report.txt")},

		// diff
		{"DiffFileWithVersion", true, {"diff", "docs/{V1}/report.txt", "docs/report.txt"}, 1,
		 "--- docs/{V1}/report.txt\n+++ docs/report.txt\n@@ -1 +1 @@\n-report v1\n+report v3\n"},
		{"DiffFileSame", true, {"diff", "top.txt", "{V1}/top.txt"}, 0, ""},
		{"DiffFileWithAt", false, {"--at", "latest", "diff", "docs/report.txt",
		 "docs/{V1}/report.txt"}, 1, "--- docs/report.txt (version {V2})\n"
		 "+++ docs/{V1}/report.txt\n@@ -1 +1 @@\n-report v2\n+report v1\n"},
		{"DiffTrees", true, {"diff", "{V1}/docs", "docs"}, 1,
		 "added new.txt\nremoved notes.txt\nchanged report.txt\nchanged sub/deep.txt\n"},
		{"DiffTreeAndFile", false, {"diff", "docs", "top.txt"}, 1, "",
		 "kolvar: diff: top.txt: cannot compare a directory with a regular file\n"},

		// snapshots through the chain
		{"SnapshotLs", true, {"snapshot", "ls", "docs"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 auto l = lines(o.out);
			 ASSERT_EQ(l.size(), 2u) << o.out;
			 // sorted by creation time: the ancestor's first, then docs's own
			 EXPECT_TRUE(l[0].starts_with(e.story.v1 + "  _first_")) << l[0];
			 // A snapshot taken of docs itself is listed by its plain name, so the whole line can
			 // be compared. The inherited one above carries a prefix and a suffix around "first",
			 // and only its beginning is checked.
			 EXPECT_EQ(l[1], e.story.v2 + "  second");
		 }},
		{"SnapshotCreateAndRemove", true, {"snapshot", "create", "docs/sub", "third"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // docs/sub sees its own and both ancestors' snapshots
			 EXPECT_EQ(e.share.kolvar_ok({"versions", "--count", "docs/sub"}), "3\n");
			 // Removing "third" prints nothing and takes the count from 3 back to 2, which leaves
			 // the snapshots inherited from docs and from the root.
			 EXPECT_EQ(e.share.kolvar_ok({"snapshot", "rm", "docs/sub", "third"}), "");
			 EXPECT_EQ(e.share.kolvar_ok({"versions", "--count", "docs/sub"}), "2\n");
		 }},
		{"SnapshotLsJson", true, {"snapshot", "ls", "--json", "docs"}, 0, std::nullopt, "",
		 [](const Env &e, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 EXPECT_EQ(j["path"], "docs");
			 ASSERT_EQ(j["snapshots"].size(), 2u) << o.out;
			 EXPECT_EQ(j["snapshots"][0]["label"], e.story.v1);
			 // "first" was taken of the share root and reaches docs from above, so it is
			 // inherited; "second" was taken of docs itself and is not.
			 EXPECT_TRUE(j["snapshots"][0]["inherited"]);
			 EXPECT_EQ(j["snapshots"][1]["name"], "second");
			 EXPECT_FALSE(j["snapshots"][1]["inherited"]);
			 if (e.share.road() == Road::local)
				 EXPECT_EQ(j["snapshots"][1]["born"], "2023-11-14T23:13:20.000000000Z");
		 }},
		{"SnapshotsOfOneSecondGetTwoLabels", true, {"snapshot", "create", "docs/sub", "a"}, 0,
		 "", "*", [](const Env &e, const Outcome &) {
			 // "a" was made by the case's command, so "b" usually falls within the same second,
			 // where a label built from seconds alone would occur twice.
			 e.share.kolvar_ok({"snapshot", "create", "docs/sub", "b"});
			 auto j = e.json_of({"snapshot", "ls", "--json", "docs/sub"});
			 std::set<std::string> labels;
			 for (const auto &snap : j["snapshots"])
				 labels.insert(snap["label"].get<std::string>());
			 // The set drops duplicates, so equal sizes mean that every label is distinct. With
			 // "first", "second", "a" and "b" both sizes are 4; two snapshots sharing a label
			 // would give 3 against 4. The case also holds when the clock ticks between the two.
			 EXPECT_EQ(labels.size(), j["snapshots"].size()) << j.dump();
			 e.share.kolvar_ok({"snapshot", "rm", "docs/sub", "a"});
			 e.share.kolvar_ok({"snapshot", "rm", "docs/sub", "b"});
		 }},
		{"SnapshotRmMissing", false, {"snapshot", "rm", "docs", "none"}, 1, "",
		 "kolvar: snapshot rm: docs/.snap/none: No such file or directory\n"},
		{"SnapshotBadName", false, {"snapshot", "create", "docs", "a/b"}, 2, "",
		 "kolvar: snapshot create: a/b: a snapshot name is one path component\n"},
		{"SnapshotOfVersionRefused", false, {"snapshot", "create", "docs/{V1}", "x"}, 1, "",
		 refused("snapshot create", "docs/{V1}/.snap/x")},

		// names that could forge output are shown quoted; JSON stays exact
		{"ForgedSnapshotNameQuoted", false,
		 {"snapshot", "create", "docs", "evil\n@GMT-2000.01.01-00.00.00  fake"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 auto l = lines(e.share.kolvar_ok({"snapshot", "ls", "docs"}));
			 // Three snapshots must give three lines. Printed raw, the newline in the name would
			 // make a fourth that looks like a snapshot of its own.
			 ASSERT_EQ(l.size(), 3u);
			 EXPECT_TRUE(l[2].ends_with("  $'evil\\n@GMT-2000.01.01-00.00.00  fake'")) << l[2];
			 auto j = e.json_of({"snapshot", "ls", "--json", "docs"});
			 // After parsing, the name holds a real newline again, so programs that read the JSON
			 // get the exact name while the text form shows the escaped one.
			 EXPECT_EQ(j["snapshots"][2]["name"], "evil\n@GMT-2000.01.01-00.00.00  fake");
		 }},
		{"ControlCharactersInNamesQuoted", false, {"ls", "docs"}, 0,
		 "$'a\\nb'\n$'esc\\e[31mred'\nnew.txt\nreport.txt\nsub\n", "",
		 [](const Env &e, const Outcome &) {
			 auto l = lines(e.share.kolvar_ok({"ls", "-l", "docs"}));
			 EXPECT_TRUE(l[0].ends_with(" $'a\\nb'")) << l[0];
			 auto j = e.json_of({"ls", "--json", "docs"});
			 EXPECT_EQ(j["entries"][0]["name"], "a\nb");
			 // Names typed on the command line are quoted in error messages too, even when no such
			 // file exists.
			 Outcome missing = e.share.kolvar({"cat", "docs/x\ty"});
			 EXPECT_EQ(missing.err, "kolvar: cat: $'docs/x\\ty': No such file or directory\n");
			 Outcome nested = e.share.kolvar({"cat", "docs/a\nb/z"});
			 // The first newline has to be the last character, so the message is a single line
			 // although the path contains a newline. The wording of the error is left open.
			 EXPECT_EQ(nested.err.find('\n'), nested.err.size() - 1) << nested.err;
		 },
		 [](const Env &e) {
			 // Made directly through the share before the command runs. \033 is the escape
			 // character, which the expected listing shows as \e, and "a\nb" sorts first, which
			 // the checks on index 0 rely on.
			 e.share.write("docs/a\nb", "x");
			 e.share.write("docs/esc\033[31mred", "x");
		 }},
		{"LsLongOwnerNames", false, {"ls", "-l", "docs"}, 0, std::nullopt, "",
		 [](const Env &, const Outcome &o) {
			 // the tests run as root, who owns everything they make
			 EXPECT_NE(o.out.find(" root     root     "), std::string::npos) << o.out;
		 }},
		{"StatJsonTimesAndMode", false, {"stat", "--json", "top.txt"}, 0, std::nullopt, "",
		 [](const Env &, const Outcome &o) {
			 auto j = nlohmann::json::parse(o.out);
			 EXPECT_EQ(j["mode"], "0644");
			 std::string t = j["mtime"];
			 // 30 characters are the form 2023-11-14T22:13:20.000000000Z: 10 for the date, the T
			 // at index 10, 8 for the time, the point at index 19, 9 digits and the Z. The value
			 // itself is the time of the run, so only its shape is checked.
			 ASSERT_EQ(t.size(), 30u) << t;
			 EXPECT_EQ(t[10], 'T');
			 EXPECT_EQ(t[19], '.');
			 EXPECT_EQ(t.back(), 'Z');
			 EXPECT_EQ(j["owner"], "root");
		 }},

		// get, as cp
		{"GetIntoDirectory", true, {"get", "docs/{V1}/report.txt", "{LOCAL}"}, 0, "", "",
		 [](const Env &e, const Outcome &) {
			 // The target was a directory, so the file takes the last component of the source
			 // path, report.txt, without the token.
			 std::ifstream in(e.share.local_dir() + "/report.txt");
			 std::stringstream s;
			 s << in.rdbuf();
			 EXPECT_EQ(s.str(), "report v1\n");
		 }},
		{"GetToStdout", true, {"get", "docs/{V2}/report.txt", "-"}, 0, "report v2\n", "",
		 [](const Env &e, const Outcome &) {
			 EXPECT_TRUE(std::filesystem::is_empty(e.share.local_dir()));
		 }},

		// usage
		{"UnknownCommand", false, {"frobnicate"}, 2, "", "*"},
		{"MissingOperand", false, {"cat"}, 2, "", "*"},
	};
	return table;
}

using Param = RoadCase<Case>;

// Holds no state of its own. It ties the parameter type to the single test body below, which
// serves both roads: the parameter brings the road and the row.
class Cli : public testing::TestWithParam<Param> {};

// Builds a fresh share, tells the story, lets the row prepare, runs one command and compares.
// Nothing is carried from one case to the next except the environment variable TZ, which every
// case sets to the same value.
TEST_P(Cli, Case)
{
	const Param &p = GetParam();
	// Comes before the share is made, because without the cluster directory there is nowhere to
	// make it. The skip macro returns from the test body at once.
	if (cluster_missing(p.road))
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	// Local times are known: UTC+2 (POSIX writes the offset the other way).
	setenv("TZ", "UTC-2", 1);
	TestShare share(p.road);
	Story story = tell_story(share);
	Env env {share, story};
	// After the story, so that the hook finds both snapshots in place, and before the arguments
	// are filled and run.
	if (p.c->before)
		p.c->before(env);

	// Filled here and not in the table, because the labels and the local directory belong to the
	// share that was just made.
	std::vector<std::string> args;
	for (const auto &a : p.c->args)
		args.push_back(env.fill(a));
	Outcome o = share.kolvar(args);

	// Checked apart from the exit code, so that a run ended by a signal is reported as such. These
	// checks are not fatal: a wrong exit code, output and message all show up in one report.
	EXPECT_EQ(o.signal, 0);
	EXPECT_EQ(o.exit_code, p.c->exit_code) << o.err;
	if (p.c->out) {
		EXPECT_EQ(o.out, env.fill(*p.c->out));
	}
	// An exact comparison by default: a row that says nothing about stderr demands that it is
	// empty. A row with "*" and a non-zero exit code asks at least for some message.
	if (p.c->err != "*") {
		EXPECT_EQ(o.err, env.fill(p.c->err));
	} else if (p.c->exit_code != 0) {
		EXPECT_FALSE(o.err.empty());
	}
	if (p.c->check)
		p.c->check(env, o);
}

// The same table and test body are instantiated twice, once for each road, so the prefix Local or
// Ceph in the test name tells where a case ran.
INSTANTIATE_TEST_SUITE_P(Local, Cli, testing::ValuesIn(road_cases(cases(), Road::local)),
			 case_name<Case>);
INSTANTIATE_TEST_SUITE_P(Ceph, Cli, testing::ValuesIn(road_cases(cases(), Road::ceph)),
			 case_name<Case>);

// Around the table: what does not fit its one share.
TEST(CliProgram, HelpExitsZero)
{
	// Neither command line here names a configuration, and the second asks for help on a command
	// of a share; help still has to exit with 0.
	Outcome o = run_program({KOLVAR_CLI_EXE, "--help"});
	EXPECT_EQ(o.exit_code, 0);
	EXPECT_NE(o.out.find("versions"), std::string::npos);
	EXPECT_NE(o.out.find("snapshot"), std::string::npos);
	Outcome sub = run_program({KOLVAR_CLI_EXE, "share", "restore", "--help"});
	EXPECT_EQ(sub.exit_code, 0);
	EXPECT_NE(sub.out.find("--to"), std::string::npos);
}

TEST(CliProgram, VersionAndCommandHelp)
{
	Outcome v = run_program({KOLVAR_CLI_EXE, "--version"});
	EXPECT_EQ(v.exit_code, 0);
	// Only the start is compared, so a new version number does not break the test.
	EXPECT_TRUE(v.out.starts_with("kolvar ")) << v.out;
	// help of a command, however the line is written, with the whole usage
	for (const auto &argv : std::vector<std::vector<std::string>> {
		     {KOLVAR_CLI_EXE, "versions", "--help"},
		     {KOLVAR_CLI_EXE, "-s", "x.conf", "share", "versions", "--help"}}) {
		// Both forms must give the same usage line, with placeholders for the configuration and
		// the share and not the x.conf and share from the command line. The test does not create
		// x.conf.
		Outcome o = run_program(argv);
		EXPECT_EQ(o.exit_code, 0);
		EXPECT_NE(o.out.find("Usage: kolvar [-s CONFIG] [-d LEVEL] [--at VERSION] SHARE "
				     "versions [OPTIONS] path"), std::string::npos) << o.out;
		EXPECT_NE(o.out.find("--changed"), std::string::npos) << o.out;
	}
	Outcome snap = run_program({KOLVAR_CLI_EXE, "snapshot", "create", "-h"});
	EXPECT_NE(snap.out.find("SHARE snapshot create [OPTIONS] dir name"), std::string::npos)
		<< snap.out;
}

// [global] "log level" and "log file" apply; -d takes the level's place.
TEST(CliProgram, LogOptionsApplied)
{
	TestShare share(Road::local);
	std::string log = share.local_dir() + "/log.txt";
	std::ifstream in(share.config());
	std::stringstream text;
	// Puts a [global] section in front of the share's existing configuration. Level 3 is the one
	// at which opened files are logged, as DebugLevelThreeShowsEachObject also expects.
	text << "[global]\nlog level = 3\nlog file = " << log << "\n" << in.rdbuf();
	in.close();
	// Opening the file for writing empties it, so the old text must have been read into the string
	// stream by now. The temporary stream closes at the end of the statement, so the program finds
	// the complete file.
	std::ofstream(share.config()) << text.str();
	share.write("f.txt", "f\n");

	Outcome o = share.kolvar({"cat", "f.txt"});
	EXPECT_EQ(o.out, "f\n");
	// With a log file set, the records go there and stderr stays empty.
	EXPECT_EQ(o.err, "");
	std::ifstream logged(log);
	std::stringstream records;
	records << logged.rdbuf();
	EXPECT_NE(records.str().find("kolvar: opening f.txt\n"), std::string::npos) << records.str();

	// Without this the "opening" line of the first run could still be in the file, and the search
	// below would find it.
	std::filesystem::remove(log);
	Outcome quiet = share.kolvar({"-d", "0", "cat", "f.txt"});
	EXPECT_EQ(quiet.exit_code, 0);
	// The file may not exist after a quiet run. Reading then adds nothing and the text stays
	// empty, so the check accepts both a missing log and one without the record.
	std::ifstream none(log);
	std::stringstream after;
	after << none.rdbuf();
	EXPECT_EQ(after.str().find("kolvar: opening"), std::string::npos) << after.str();
}

TEST(CliProgram, CheckReportsWhatTheFirstRequestWouldMeet)
{
	TestShare share(Road::local);
	EXPECT_EQ(run_program({KOLVAR_CLI_EXE, "-s", share.config(), "check"}).out,
		  share.config() + ": no problems found\n");

	// One file with a fault of each kind: a misspelt option in [global] and in [a], a path in [a]
	// that does not exist, a layer below the bottom one in [b], and in [c] a chain that works but
	// has no previous versions.
	std::string conf = share.local_dir() + "/bad.conf";
	std::ofstream(conf) << "[global]\nlog levle = 1\n"
			       "[a]\npath = " << share.local_dir() << "/none\nvfs objects = orvane posix\n"
			       "posix:emulate snapshot = yes\n"
			       "[b]\npath = " << share.local_dir() << "\nvfs objects = posix orvane\n"
			       "[c]\npath = " << share.local_dir() << "\nvfs objects = posix\n";
	Outcome o = run_program({KOLVAR_CLI_EXE, "-s", conf, "check"});
	EXPECT_EQ(o.exit_code, 1);
	// Looks for a complete line, from the name of the configuration file to the newline, anywhere
	// in the output. The order of the findings is therefore left open, while their wording is not.
	auto has = [&](const std::string &line) {
		EXPECT_NE(o.out.find(conf + ": " + line + "\n"), std::string::npos) << line << "\n" << o.out;
	};
	has("[global] unknown option \"log levle\" (did you mean \"log level\"?)");
	has("[a] unknown option \"posix:emulate snapshot\" (did you mean \"posix:emulate snapshots\"?)");
	has("[a] cannot connect: share a: connect failed: No such file or directory");
	has("[b] \"vfs objects = posix orvane\": orvane stands below the bottom layer posix and is "
	    "never reached");
	has("[c] note: \"vfs objects = posix\": no orvane, so the share serves no previous versions");
	// The options of [c] are spelt correctly, so the misspellings found elsewhere must not be
	// reported under its name.
	EXPECT_EQ(o.out.find("[c] unknown"), std::string::npos) << o.out;

	// one share only
	Outcome c = run_program({KOLVAR_CLI_EXE, "-s", conf, "c", "check"});
	EXPECT_EQ(c.exit_code, 1); // [global]'s typo counts for every share
	// Naming a share limits the findings to that share and [global], so the faults of [a] do not
	// appear.
	EXPECT_EQ(c.out.find("[a]"), std::string::npos) << c.out;
}

TEST(CliProgram, UnknownShareAndMissingConfig)
{
	TestShare share(Road::local);
	Outcome o = run_program({KOLVAR_CLI_EXE, "-s", share.config(), "nosuch", "ls"});
	EXPECT_EQ(o.exit_code, 1);
	EXPECT_TRUE(o.err.starts_with("kolvar: ")) << o.err;
	// Exactly one newline: an unknown share gives a single line and not a message followed by the
	// usage text.
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

	Outcome none = run_program({KOLVAR_CLI_EXE, "-s", share.local_dir() + "/none.conf",
				    "share", "ls"});
	EXPECT_EQ(none.exit_code, 1);
	EXPECT_TRUE(none.err.starts_with("kolvar: ")) << none.err;

	// Without -s the configuration is $KOLVAR_CONFIG's.
	setenv("KOLVAR_CONFIG", share.config().c_str(), 1);
	// The variable is set in the test's own process and the program inherits it. The same command
	// runs twice, once with a configuration that exists and once with one that does not.
	Outcome from_env = run_program({KOLVAR_CLI_EXE, "share", "ls"});
	setenv("KOLVAR_CONFIG", (share.local_dir() + "/none.conf").c_str(), 1);
	Outcome env_missing = run_program({KOLVAR_CLI_EXE, "share", "ls"});
	// Removed as soon as both runs are done, so that later tests in this process do not pick up a
	// configuration from here.
	unsetenv("KOLVAR_CONFIG");
	EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
	EXPECT_EQ(env_missing.exit_code, 1);
	// The message names the path taken from the variable, so a user who passed no -s can still see
	// which file was tried.
	EXPECT_EQ(env_missing.err, "kolvar: " + share.local_dir() +
					   "/none.conf: cannot read: No such file or directory\n");

	// A directory is no configuration.
	Outcome dir = run_program({KOLVAR_CLI_EXE, "-s", share.local_dir(), "share", "ls"});
	EXPECT_EQ(dir.exit_code, 1);
	// On Linux a directory can be opened for reading and fails only at the read itself, so
	// checking the open alone would let it pass as an empty configuration.
	EXPECT_EQ(dir.err, "kolvar: " + share.local_dir() + ": cannot read: Is a directory\n");

	// The configuration and the share are good here, so the exit code 2 comes from the unknown
	// option alone; the failures above exit with 1.
	Outcome usage = run_program({KOLVAR_CLI_EXE, "-s", share.config(), "share", "ls", "--bogus"});
	EXPECT_EQ(usage.exit_code, 2);
}

} // namespace
} // namespace kolvar::clitest
