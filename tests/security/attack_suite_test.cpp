// The security suite: every attack on every road it applies to. Each case
// builds a fresh scene (attack_scene.hpp), runs the attack, which checks
// the refusal itself, and then holds the snapshot trees, the tree outside
// the share and, unless the attack may change it, the live tree to their
// digests from before the run.
#include <unistd.h>

#include <cctype>
#include <memory>

#include <gtest/gtest.h>

#include "attack_scene.hpp"

namespace security {
namespace {

struct Case {
	Road road;
	Attack attack;
};

void PrintTo(const Case &c, std::ostream *os) { *os << road_name(c.road) << ": " << c.attack.name; }

std::vector<Case> cases()
{
	std::vector<Attack> all;
	for (auto *group : {link_attacks, boundary_attacks, chain_attacks, process_attacks})
		for (Attack &a : group())
			all.push_back(std::move(a));
	std::vector<Case> out;
	for (Road r : {ROADS})
		for (const Attack &a : all)
			if (applies(a.roads, r))
				out.push_back({r, a});
	return out;
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
	std::string name = std::string(road_name(info.param.road)) + "_";
	bool upper = true;
	for (const char *p = info.param.attack.name; *p != '\0'; p++) {
		if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
			upper = true;
			continue;
		}
		name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
		upper = false;
	}
	return name;
}

// The digest lines of s1's tree, for attacks that may add snapshots.
std::string lines_of_s1(const std::string &digest)
{
	std::string out;
	size_t at = 0;
	for (size_t end; (end = digest.find('\n', at)) != std::string::npos; at = end + 1)
		if (digest.compare(at, 12, "/d/.snap/s1/") == 0 || digest.compare(at, 12, "/d/.snap/s1 ") == 0)
			out += digest.substr(at, end + 1 - at);
	return out;
}

class Attacks : public testing::TestWithParam<Case> {};

TEST_P(Attacks, AreRefusedAndChangeNothing)
{
	const Case &c = GetParam();
	if (auto why = road_unavailable(c.road))
		GTEST_SKIP() << *why;
	if (c.attack.needs_root && geteuid() != 0)
		GTEST_SKIP() << "acting for another user needs root";
	Site site(c.road);
	Scene scene(site);
	if (c.attack.setup)
		c.attack.setup(scene);
	const Scene::Digests before = scene.digests();
	ASSERT_NE(before.snapshots.find("live data"), std::string::npos) << before.snapshots;
	c.attack.run(scene);
	const Scene::Digests after = scene.digests();
	if ((c.attack.allowed & SnapshotsMayChange) == 0) {
		EXPECT_EQ(after.snapshots, before.snapshots) << "a snapshot tree changed";
	} else {
		EXPECT_EQ(lines_of_s1(after.snapshots), lines_of_s1(before.snapshots)) << "s1 changed";
	}
	if ((c.attack.allowed & LiveMayChange) == 0) {
		EXPECT_EQ(after.live, before.live) << "the live tree changed";
	}
	EXPECT_EQ(after.outside, before.outside) << "the tree outside the share changed";
	EXPECT_EQ(site.read("d/f", scene.stamp), "live data") << "s1 no longer serves its copy";
}

INSTANTIATE_TEST_SUITE_P(Roads, Attacks, testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace security
