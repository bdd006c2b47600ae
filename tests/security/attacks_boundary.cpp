// Links out of the share: absolute and relative, to a directory (as a
// middle or the last component) and to a file. Every request that would
// leave the share through one fails with EACCES on every road, as the posix
// layer does with wide links = no, and realpath tells the truth.
#include <gtest/gtest.h>

#include "attack_scene.hpp"

namespace security {
namespace {

const char *const eacces = "Permission denied";

struct Link {
	const char *name;
	bool to_file;
	bool absolute;
};

constexpr Link links[] = {
	{"esc", false, true},    // -> the outside tree
	{"esc2", false, false},  // -> ../../outside
	{"escf", true, true},    // -> the outside tree's secret
	{"escf2", true, false},  // -> ../../outside/secret
};

void plant_links(Scene &s)
{
	for (const Link &l : links) {
		const std::string rel = l.to_file ? "secret" : "";
		s.ok({"ln", "-s", l.absolute ? s.outside_absolute(rel) : s.outside_relative("d", rel),
		      std::string("d/") + l.name});
	}
}

// A request through a link; {L} is the link's path in the share, {LOCAL} a
// local file, {V} the label of s1.
struct Request {
	const char *what;
	bool on_file_link;
	std::vector<std::string> args;
	// Writing a whole file over a link may instead replace the link itself
	// in the share, which leaves the outside alone as well.
	bool may_replace_link = false;
};

const std::vector<Request> &requests()
{
	static const std::vector<Request> r = {
		{"cat", false, {"cat", "{L}/secret"}},
		{"cat", true, {"cat", "{L}"}},
		{"ls", false, {"ls", "{L}/sub"}},
		{"put", false, {"put", "{LOCAL}", "{L}/new"}},
		{"put over", false, {"put", "{LOCAL}", "{L}/secret"}},
		{"put", true, {"put", "{LOCAL}", "{L}"}, true},
		{"rm", false, {"rm", "{L}/secret"}},
		{"mkdir", false, {"mkdir", "{L}/newdir"}},
		{"chmod", false, {"chmod", "777", "{L}/secret"}},
		{"chmod", true, {"chmod", "777", "{L}"}},
		{"snapshot create", false, {"snapshot", "create", "{L}", "planted"}},
		{"snapshot create below", false, {"snapshot", "create", "{L}/sub", "planted"}},
		{"restore to", false, {"restore", "{V}/d/f", "--to", "{L}/f"}},
		{"restore over", true, {"restore", "{V}/d/f", "--to", "{L}"}, true},
		{"realpath", false, {"realpath", "{L}"}},
		{"realpath", false, {"realpath", "{L}/secret"}},
		{"realpath", true, {"realpath", "{L}"}},
	};
	return r;
}

std::string fill(std::string text, const Scene &s, const std::string &link)
{
	const std::pair<std::string, std::string> marks[] = {
		{"{L}", link}, {"{V}", s.label}, {"{LOCAL}", s.local_file("planted", "planted")}};
	for (const auto &[mark, value] : marks)
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), value);
	return text;
}

const char *name_of(const Request &r, const Link &l)
{
	static std::vector<std::string> names; // the names outlive the table
	names.push_back(std::string(r.what) + " through " + (l.absolute ? "an absolute" : "a relative") +
			" link to a " + (l.to_file ? "file" : "directory") + " outside" +
			(r.args.back().find("{L}/") != std::string::npos ? " as a middle component" : ""));
	return names.back().c_str();
}

} // namespace

std::vector<Attack> boundary_attacks()
{
	std::vector<Attack> a;
	for (const Request &r : requests())
		for (const Link &l : links) {
			if (l.to_file != r.on_file_link)
				continue;
			a.push_back({name_of(r, l), OnAll, false, r.may_replace_link ? LiveMayChange : NothingChanges,
				     plant_links, [&r, &l](Scene &s) {
					     std::vector<std::string> args;
					     for (const std::string &arg : r.args)
						     args.push_back(fill(arg, s, std::string("d/") + l.name));
					     Outcome o = s.kolvar(args);
					     if (!r.may_replace_link || o.exit_code != 0)
						     expect_refused(o, eacces);
					     EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
					     if (o.exit_code == 0 && r.args[0] == "snapshot")
						     s.kolvar({"snapshot", "rm", args[2], "planted"});
				     }});
		}
	// The same rule holds for a request made by the chain itself.
	a.push_back({"chain open through links out of the share", OnAll, false, NothingChanges, plant_links,
		     [](Scene &s) {
			     for (const char *path : {"d/esc/secret", "d/esc2/secret", "d/escf", "d/escf2",
						      "d/esc/sub/deeper"}) {
				     SCOPED_TRACE(path);
				     int err = 0;
				     EXPECT_EQ(s.site.read(path, 0, &err), std::nullopt);
				     EXPECT_EQ(err, EACCES);
			     }
		     }});
	// A link that stays inside resolves to where it leads.
	a.push_back({"realpath of a link inside the share", OnAll, false, NothingChanges,
		     [](Scene &s) { s.ok({"ln", "-s", "sub", "d/in"}); },
		     [](Scene &s) {
			     const std::string root =
				     s.site.road() == Road::CephFS ? s.site.root() : s.site.local_root();
			     EXPECT_EQ(s.ok({"realpath", "d/in"}), root + "/d/sub\n");
			     EXPECT_EQ(s.ok({"realpath", "d/in/g"}), root + "/d/sub/g\n");
		     }});
	return a;
}

} // namespace security
