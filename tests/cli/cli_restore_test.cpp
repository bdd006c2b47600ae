// restore as a user relies on it: what a version had comes back whole
// (content, owner, group, mode, times, extended attributes with the DOS
// attributes, POSIX ACLs, links), the options do what they say, and a
// failure part-way is reported while the rest is restored.
//
// Each case starts from one story in a share of its own:
//   t/{a.txt, sub/b.txt, link -> a.txt, gone.txt}, a.txt mode 0640 with
//   user.DOSATTRIB (and, locally, owner nobody:nogroup and an ACL entry)
//   snapshot "one" of t                                        -> {V}
//   a.txt rewritten and chmod 600, sub/b.txt and gone.txt removed,
//   extra.txt added
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "road_cases.hpp"
#include "test_share.hpp"

namespace fs = std::filesystem;

namespace kolvar::clitest {
namespace {

// Kept as text: ToALocalDirectory expects getxattr to return 4, the length of these characters
// with no terminating NUL.
const char *const dos_value = "0x20";

// The share is held by reference, so a Story must not outlive it. label is empty until tell takes
// the snapshot, and a case's before may point it at a later one.
struct Story {
	TestShare &share;
	std::string label;

	// Names an object inside the version: with label L, "a.txt" gives "t/L/a.txt" and "." gives
	// "t/L/.", the top of the version itself.
	std::string path(const std::string &p) const { return "t/" + label + "/" + p; }
	// p is relative to the share and is not passed through path(), so the same call serves live
	// objects and, given path(...), those of the version.
	nlohmann::json stat(const std::string &p) const
	{
		return nlohmann::json::parse(share.kolvar_ok({"stat", "--json", p}));
	}
	bool local() const { return share.road() == Road::local; }
};

// Returns what cmd wrote to standard output. Its exit status is dropped, so a setfacl that did not
// work shows only later, when the getfacl text is searched.
std::string run_shell(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[4096];
	while (size_t n = fread(buf, 1, sizeof buf, p))
		out.append(buf, n);
	pclose(p);
	return out;
}

// Order matters: mode, attribute, owner and ACL are set before the snapshot so that the version
// has them, and the live changes come after it so that restore has something to undo. It returns
// void because ASSERT_* needs that.
void tell(Story &s)
{
	TestShare &sh = s.share;
	sh.make_dir("t");
	sh.make_dir("t/sub");
	sh.write("t/a.txt", "a v1\n");
	sh.write("t/sub/b.txt", "b v1\n");
	sh.write("t/gone.txt", "gone\n");
	sh.make_symlink("a.txt", "t/link");
	sh.kolvar_ok({"chmod", "640", "t/a.txt"});
	sh.kolvar_ok({"setxattr", "t/a.txt", "user.DOSATTRIB", dos_value});
	// Owner and ACL are set straight on disk under root(), so checks of them must be local too.
	// Giving a file to another owner needs a privileged test run.
	if (s.local()) {
		std::string a = sh.root() + "/t/a.txt";
		struct passwd *nobody = getpwnam("nobody");
		struct group *nogroup = getgrnam("nogroup");
		ASSERT_TRUE(nobody && nogroup);
		ASSERT_EQ(lchown(a.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
		run_shell("setfacl -m u:nobody:rw '" + sh.root() + "/t/sub/b.txt'");
	}
	s.label = sh.snapshot("t", "one", 1700000000);
	// 13 bytes against the 5 of "a v1\n", and mode 0600 against 0640, so a restore that did
	// nothing fails on size and mode as well as on content.
	sh.write("t/a.txt", "a v2 changed\n");
	sh.kolvar_ok({"chmod", "600", "t/a.txt"});
	// Removing a name also changes the mtime of its directory. To match the version, restore has
	// to set a directory's times after it has filled it.
	sh.remove("t/sub/b.txt");
	sh.remove("t/gone.txt");
	sh.write("t/extra.txt", "extra\n");
}

// Everything a version's object had is back on the live one.
void same_as_version(const Story &s, const std::string &live, const std::string &in_version)
{
	// live is relative to the share, in_version to the top of the version. The inode is left out,
	// since a restored file may be a new object.
	SCOPED_TRACE(live);
	auto now = s.stat(live), then = s.stat(s.path(in_version));
	for (const char *key : {"type", "size", "mode", "uid", "gid", "mtime"})
		EXPECT_EQ(now[key], then[key]) << key;
}

struct Case {
	const char *name;
	// False for cases that run on the local emulation only, such as ToALocalDirectory, whose check
	// expects the owner nobody that tell sets only there.
	bool on_cluster;
	std::vector<std::string> args; // {V} is the label, {LOCAL} the local directory
	int exit_code;
	std::function<void(const Story &, const Outcome &)> check;
	// Runs after tell and before the arguments are filled in, so a label it changes is the one {V}
	// becomes.
	std::function<void(Story &)> before = nullptr;
};

// With label L, "t/{V}/a.txt" becomes "t/L/a.txt". Each search starts again from the front, so a
// value must not contain its own mark.
std::string fill(std::string text, const Story &s)
{
	for (auto [mark, value] : {std::pair<std::string, std::string> {"{V}", s.label},
				  {"{LOCAL}", s.share.local_dir()}})
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), value);
	return text;
}

const std::vector<Case> &cases()
{
	// Built once and kept until the program ends, as both instantiations below use it by
	// reference.
	static const std::vector<Case> table = {
		{"KeepsContentModeTimesAttributes", true, {"restore", "t/{V}"}, 0,
		 [](const Story &s, const Outcome &o) {
			 EXPECT_EQ(o.out, "");
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v1\n");
			 EXPECT_EQ(s.share.read("t/sub/b.txt"), "b v1\n");
			 same_as_version(s, "t/a.txt", "a.txt");
			 same_as_version(s, "t/sub/b.txt", "sub/b.txt");
			 same_as_version(s, "t/sub", "sub");
			 // The top directory has lost gone.txt and gained extra.txt since the snapshot, so its
			 // mtime matches only if it was put back last.
			 same_as_version(s, "t", ".");
			 EXPECT_EQ(s.share.kolvar_ok({"xattr", "t/a.txt", "user.DOSATTRIB"}),
				   std::string(dos_value) + "\n");
			 EXPECT_EQ(s.share.kolvar_ok({"readlink", "t/link"}), "a.txt\n");
			 // what the version lacks stays without --delete
			 EXPECT_EQ(s.share.read("t/extra.txt"), "extra\n");
			 if (!s.local())
				 return;
			 struct stat st {};
			 ASSERT_EQ(stat((s.share.root() + "/t/a.txt").c_str(), &st), 0);
			 EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
			 EXPECT_NE(run_shell("getfacl -p '" + s.share.root() + "/t/sub/b.txt'")
					   .find("user:nobody:rw-"), std::string::npos);
		 }},
		{"DryRunChangesNothing", true, {"restore", "--dry-run", "--delete", "t/{V}"}, 0,
		 [](const Story &s, const Outcome &o) {
			 EXPECT_NE(o.out.find("would restore t/a.txt\n"), std::string::npos) << o.out;
			 EXPECT_NE(o.out.find("would restore t/sub/b.txt\n"), std::string::npos) << o.out;
			 EXPECT_NE(o.out.find("would delete t/extra.txt\n"), std::string::npos) << o.out;
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v2 changed\n");
			 // gone.txt is still missing and extra.txt still there: neither the restore nor the
			 // deletion took place.
			 EXPECT_EQ(s.share.names("t"),
				   (std::vector<std::string> {"a.txt", "extra.txt", "link", "sub"}));
			 EXPECT_EQ(s.share.names("t/sub"), std::vector<std::string> {});
		 }},
		{"NoClobberKeepsWhatIsThere", true, {"restore", "--no-clobber", "t/{V}"}, 0,
		 [](const Story &s, const Outcome &) {
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v2 changed\n");
			 EXPECT_EQ(s.share.read("t/sub/b.txt"), "b v1\n");
			 EXPECT_EQ(s.share.read("t/gone.txt"), "gone\n");
		 }},
		{"BackupKeepsTheReplacedFile", true, {"restore", "--backup", "t/{V}/a.txt"}, 0,
		 [](const Story &s, const Outcome &) {
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v1\n");
			 EXPECT_EQ(s.share.read("t/a.txt.~1~"), "a v2 changed\n");
			 // Restoring again replaces a file that already equals the version. It is backed up
			 // all the same, under the next free number, and .~1~ is not overwritten.
			 s.share.kolvar_ok({"restore", "--backup", s.path("a.txt")});
			 EXPECT_EQ(s.share.read("t/a.txt.~2~"), "a v1\n");
		 }},
		{"DeleteMakesTheTreeEqual", true, {"restore", "--delete", "t/{V}"}, 0,
		 [](const Story &s, const Outcome &) {
			 EXPECT_EQ(s.share.names("t"),
				   (std::vector<std::string> {"a.txt", "gone.txt", "link", "sub"}));
		 }},
		{"VerboseOneLinePerObject", true, {"restore", "-v", "t/{V}/sub", "--to", "t/copy"}, 0,
		 [](const Story &, const Outcome &o) {
			 // 5 B is "b v1\n", and the one directory is t/copy, which did not exist and so
			 // becomes sub itself. With -v the summary goes to standard output.
			 EXPECT_EQ(o.out, "make t/copy\nrestore t/copy/b.txt\n"
					  "kolvar: restore: restored 1 file (5 B), 1 directory, 0 links\n");
		 }},
		{"IntoAnExistingDirectoryAsCp", true, {"restore", "t/{V}/a.txt", "--to", "t/sub"}, 0,
		 [](const Story &s, const Outcome &) {
			 EXPECT_EQ(s.share.read("t/sub/a.txt"), "a v1\n");
		 }},
		{"ToALocalDirectory", false, {"restore", "t/{V}", "--to", "{LOCAL}/out"}, 0,
		 [](const Story &s, const Outcome &) {
			 std::string out = s.share.local_dir() + "/out";
			 std::ifstream in(out + "/sub/b.txt");
			 std::stringstream text;
			 text << in.rdbuf();
			 EXPECT_EQ(text.str(), "b v1\n");
			 EXPECT_EQ(fs::read_symlink(out + "/link"), "a.txt");
			 struct stat st {};
			 ASSERT_EQ(stat((out + "/a.txt").c_str(), &st), 0);
			 // The mask drops the file type bits, leaving the permissions to compare.
			 EXPECT_EQ(st.st_mode & 07777, 0640u);
			 EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
			 char value[16] = {};
			 EXPECT_EQ(getxattr((out + "/a.txt").c_str(), "user.DOSATTRIB", value,
					    sizeof value), 4);
			 // nothing but what was restored
			 std::vector<std::string> names;
			 for (const auto &e : fs::directory_iterator(out))
				 names.push_back(e.path().filename());
			 // directory_iterator gives names in no set order.
			 std::sort(names.begin(), names.end());
			 EXPECT_EQ(names, (std::vector<std::string> {"a.txt", "gone.txt", "link", "sub"}));
		 }},
		{"NeverRemovesALiveTreeBySurprise", true, {"restore", "t/{V}"}, 1,
		 [](const Story &s, const Outcome &o) {
			 EXPECT_NE(o.err.find("kolvar: restore: t/gone.txt: is a directory and the version "
					      "a regular file; not replaced (--delete replaces it, --backup "
					      "keeps it)\n"), std::string::npos) << o.err;
			 EXPECT_EQ(s.share.read("t/gone.txt/inner"), "x");
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v1\n");
		 },
		 [](Story &s) {
			 // tell has removed the file gone.txt, so the name is free for a directory where the
			 // version has a regular file.
			 s.share.make_dir("t/gone.txt");
			 s.share.write("t/gone.txt/inner", "x");
		 }},
		{"BackupKeepsALiveTreeInTheWay", true, {"restore", "--backup", "t/{V}"}, 0,
		 [](const Story &s, const Outcome &) {
			 EXPECT_EQ(s.share.read("t/gone.txt"), "gone\n");
			 EXPECT_EQ(s.share.read("t/gone.txt.~1~/inner"), "x");
		 },
		 [](Story &s) {
			 s.share.make_dir("t/gone.txt");
			 s.share.write("t/gone.txt/inner", "x");
		 }},
		{"HardLinksComeBackLinked", true, {"restore", "t/{V}", "--to", "u"}, 0,
		 [](const Story &s, const Outcome &) {
			 auto a = s.stat("u/a.txt"), again = s.stat("u/sub/a-again.txt"),
			      other = s.stat("u/sub/b.txt");
			 // Equal inodes prove one file under two names, and the count of 2 that no third name
			 // shares it.
			 EXPECT_EQ(a["inode"], again["inode"]);
			 EXPECT_EQ(a["links"], 2);
			 EXPECT_NE(a["inode"], other["inode"]);
			 EXPECT_EQ(s.share.read("u/sub/a-again.txt"), "a v2 changed\n");
			 // and not linked to the live files they came from
			 EXPECT_NE(a["inode"], s.stat("t/a.txt")["inode"]);
		 },
		 [](Story &s) {
			 s.share.write("t/sub/b.txt", "b v3\n");
			 s.share.kolvar_ok({"ln", "t/a.txt", "t/sub/a-again.txt"});
			 // Taken after tell's rewrite, so this version holds "a v2 changed\n". Replacing the
			 // label makes {V} mean this snapshot, not "one".
			 s.label = s.share.snapshot("t", "two", 1700007200);
		 }},
		{"GoesOnPastAFailure", false, {"restore", "--delete", "t/{V}"}, 1,
		 [](const Story &s, const Outcome &o) {
			 // t/gone.txt cannot replace a directory that holds a snapshot
			 EXPECT_NE(o.err.find("kolvar: restore: t/gone.txt"), std::string::npos) << o.err;
			 EXPECT_NE(o.err.find("; 1 failed\n"), std::string::npos) << o.err;
			 // the rest is restored, the directory's attributes included
			 EXPECT_EQ(s.share.read("t/a.txt"), "a v1\n");
			 EXPECT_EQ(s.share.read("t/sub/b.txt"), "b v1\n");
			 // A failed child must not keep the directory from getting its own attributes back.
			 same_as_version(s, "t", ".");
		 },
		 [](Story &s) {
			 s.share.make_dir("t/gone.txt");
			 s.share.write("t/gone.txt/inner", "x");
			 // The returned label is not stored: {V} stays "one", and this snapshot serves only to
			 // make the directory impossible to remove.
			 s.share.snapshot("t/gone.txt", "held", 1700003600);
		 }},
	};
	return table;
}

using Param = RoadCase<Case>;

class CliRestore : public testing::TestWithParam<Param> {};

TEST_P(CliRestore, Case)
{
	const Param &p = GetParam();
	if (cluster_missing(p.road))
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	TestShare share(p.road);
	Story story {share, {}};
	// tell, before, fill, run, check: each step uses what the one before it left in the story.
	tell(story);
	if (p.c->before)
		p.c->before(story);
	std::vector<std::string> args;
	for (const auto &a : p.c->args)
		args.push_back(fill(a, story));
	Outcome o = share.kolvar(args);
	EXPECT_EQ(o.signal, 0);
	EXPECT_EQ(o.exit_code, p.c->exit_code) << o.err;
	// A successful restore must write nothing to standard error. Cases that expect failure look at
	// the messages in their own check.
	if (p.c->exit_code == 0)
		EXPECT_EQ(o.err, "");
	p.c->check(story, o);
}

INSTANTIATE_TEST_SUITE_P(Local, CliRestore, testing::ValuesIn(road_cases(cases(), Road::local)),
			 case_name<Case>);
INSTANTIATE_TEST_SUITE_P(Ceph, CliRestore, testing::ValuesIn(road_cases(cases(), Road::ceph)),
			 case_name<Case>);

} // namespace
} // namespace kolvar::clitest
