// One attack of the security suite and the scene it runs in.
//
// Every scene is a share on one road holding
//
//   d/f "live v2" (user.x), d/sub/g "g data", d/notes/todo.txt "todo"
//   snapshot s1 of d, taken while d/f still held "live data"
//
// and, beside the share, the site's outside tree. An attack sets up what
// it needs (setup, before the digests), then runs; afterwards the digest
// of every snapshot tree, of the outside tree and (unless the attack may
// change it) of the live tree must be what it was before the run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "share_site.hpp"

namespace security {

using kolvar::clitest::Outcome;

// Which roads an attack applies to.
enum RoadSet : unsigned { OnEmulation = 1, OnCephFS = 2, OnPosixFuse = 4, OnCeph = 6, OnAll = 7 };
bool applies(unsigned roads, Road r);

// What an attack may change without that being a fault.
enum Allowed : unsigned { NothingChanges = 0, LiveMayChange = 1, SnapshotsMayChange = 2 };

class Scene {
public:
	explicit Scene(Site &site);

	Site &site;
	NTTIME stamp;        // selects s1
	std::string label;   // @GMT-… of s1
	std::string config;  // kolvar configuration of the share, chain "orvane BOTTOM"

	const char *bottom() const; // "posix" or "cephfs"

	// Waits until the second of s1's birth is over, so that a snapshot made
	// next has a label of its own (labels resolve to the second).
	void next_second() const;

	// kolvar -s config share ARGS…, and the same on another configuration.
	Outcome kolvar(const std::vector<std::string> &args) const;
	Outcome kolvar_on(const std::string &conf, const std::vector<std::string> &args) const;
	// The same under timeout(1): a run still going after seconds ends with 124.
	Outcome kolvar_within(int seconds, const std::vector<std::string> &args) const;
	// Runs kolvar and throws unless it exits 0; its stdout.
	std::string ok(const std::vector<std::string> &args) const;

	// A link in the share to a path of the bottom layer (absolute), or to
	// the outside tree by a relative path from directory dir of the share.
	std::string outside_absolute(const std::string &rel = "") const;
	std::string outside_relative(const std::string &dir, const std::string &rel = "") const;

	// A local file in the site's scratch directory holding data.
	std::string local_file(const std::string &name, const std::string &data) const;

	struct Digests {
		std::string snapshots, live, outside;
	};
	Digests digests();

	// Lines of kolvar output.
	static std::vector<std::string> lines(const std::string &text);
};

// The label of stamp.
std::string gmt_label(NTTIME stamp);

// Expects o to be a refusal: a nonzero exit and, when reason is given, that
// text (strerror) in its error line.
void expect_refused(const Outcome &o, const char *reason = nullptr);

// Starts kolvar in the background; its output goes to /dev/null.
pid_t spawn_kolvar(const Scene &s, const std::vector<std::string> &args);
// Waits for a child; its wait status.
int reap(pid_t pid);

struct Attack {
	const char *name;
	unsigned roads;
	bool needs_root;
	unsigned allowed;
	std::function<void(Scene &)> setup; // may be empty
	std::function<void(Scene &)> run;
};

// The attacks, by the part of the system they go after.
std::vector<Attack> link_attacks();      // links and ".." into snapshots, reads that write
std::vector<Attack> boundary_attacks();  // links out of the share
std::vector<Attack> chain_attacks();     // stamped requests past the module
std::vector<Attack> process_attacks();   // races, signals, special files, limits, the front end

} // namespace security
