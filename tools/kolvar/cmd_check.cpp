// check: read a configuration as kolvar and the host would, and report what
// would only show at the first request: options no part of the system
// reads (with the nearest known name), chains in an order the host cannot
// serve, and shares whose path cannot be reached.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include <kolvar/config.hpp>
#include <kolvar/connection.hpp>
#include <kolvar/error.hpp>
#include <kolvar/services.h>

#include "commands.hpp"
#include "names.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

struct Known {
	std::string_view name;
	bool global_only;
};

// Every option some part reads: the host, the layers, kolvar.
constexpr Known known_options[] = {
	{"path", false},
	{"vfs objects", false},
	{"force user", false},
	{"force group", false},
	{"wide links", false},
	{"ceph:snapdir", false},
	{"ceph:config_file", false},
	{"ceph:user_id", false},
	{"ceph:keyring", false},
	{"ceph:filesystem", false},
	{"posix:emulate snapshots", false},
	{"log level", true},
	{"log file", true},
	{"modules dir", true},
	{"comment", false},
};

// A layer name has to be in one of these two lists, or chain() reports it as unknown. The list it
// is in also decides where it may stand: a bottom layer only at the end.
constexpr std::string_view bottom_layers[] = {"posix", "cephfs"};
constexpr std::string_view upper_layers[] = {"orvane"};

// Levenshtein distance, computed with a single row in place of the full table. From "ab" to "b"
// the row goes from {0, 1} to {1, 1} to {2, 1}, so the distance is 1.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
	// After round i, row[j] is the cost of turning the first i characters of a into the first j of
	// b. For i = 0 that is j insertions.
	std::vector<std::size_t> row(b.size() + 1);
	for (std::size_t j = 0; j <= b.size(); j++)
		row[j] = j;
	for (std::size_t i = 1; i <= a.size(); i++) {
		// diag keeps the previous round's row[j - 1], which has been overwritten by the time
		// column j needs it.
		std::size_t diag = row[0];
		row[0] = i;
		for (std::size_t j = 1; j <= b.size(); j++) {
			std::size_t up = row[j];
			// The three candidates are dropping a character of a, inserting one of b, and a
			// substitution that costs nothing when the characters match.
			row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
			diag = up;
		}
	}
	return row[b.size()];
}

// The known name nearest to name, when near enough to be a typo.
std::optional<std::string_view> nearest(std::string_view name,
					 const std::vector<std::string_view> &names)
{
	std::optional<std::string_view> best;
	// The limit grows with the length of the name: 9 characters allow a distance of up to 3, 15
	// characters up to 5. The added 1 makes the strict comparison below accept the limit itself.
	std::size_t best_distance = std::max<std::size_t>(3, name.size() / 3) + 1;
	for (auto candidate : names) {
		std::size_t d = edit_distance(name, candidate);
		// Strictly smaller, so on a tie the candidate listed first is kept.
		if (d < best_distance) {
			best = candidate;
			best_distance = d;
		}
	}
	return best;
}

// Prints findings as they turn up and counts the problems. That count decides the exit status in
// run_check; notes are printed without being counted.
class Checker {
public:
	explicit Checker(std::string origin) : origin_(std::move(origin)) {}

	void problem(const std::string &section, const std::string &text)
	{
		std::cout << shown_name(origin_) << ": [" << shown_name(section) << "] " << text << "\n";
		problems_++;
	}
	// Worth knowing, but a share may well be meant so.
	void note(const std::string &section, const std::string &text)
	{
		std::cout << shown_name(origin_) << ": [" << shown_name(section) << "] note: " << text
			  << "\n";
	}
	int problems() const { return problems_; }

	void options(int snum, const std::string &section);
	void chain(int snum, const std::string &section);
	void path(int snum, const std::string &section);

private:
	std::string origin_;
	int problems_ = 0;
};

void Checker::options(int snum, const std::string &section)
{
	std::vector<std::string_view> names;
	for (const auto &k : known_options)
		names.push_back(k.name);
	for (const auto &name : param::option_names(snum)) {
		// The match is exact, so a different spelling or case of a known option counts as unknown
		// and goes to nearest() for a suggestion.
		auto known = std::find_if(std::begin(known_options), std::end(known_options),
					  [&](const Known &k) { return k.name == name; });
		if (known == std::end(known_options)) {
			std::string text = "unknown option \"" + shown_name(name) + "\"";
			if (auto near = nearest(name, names))
				text += " (did you mean \"" + std::string(*near) + "\"?)";
			problem(section, text);
		} else if (known->global_only && snum != -1) {
			problem(section, "\"" + name + "\" is read from [global] only");
		}
	}
}

void Checker::chain(int snum, const std::string &section)
{
	auto objects = param::get(snum, "vfs objects");
	if (!objects) {
		problem(section, "no \"vfs objects\": the share has no chain");
		return;
	}
	std::vector<std::string> layers;
	std::string text = *objects;
	// Commas and blanks both separate layers, so "orvane, posix" and "orvane posix" give the same
	// two names.
	std::replace(text.begin(), text.end(), ',', ' ');
	std::istringstream words(text);
	for (std::string w; words >> w;)
		layers.push_back(w);
	auto is_in = [](std::string_view name, auto &list) {
		return std::find(std::begin(list), std::end(list), name) != std::end(list);
	};
	std::vector<std::string_view> all(std::begin(bottom_layers), std::end(bottom_layers));
	all.insert(all.end(), std::begin(upper_layers), std::end(upper_layers));
	int bottoms = 0;
	bool served = false;
	for (std::size_t i = 0; i < layers.size(); i++) {
		const std::string &name = layers[i];
		if (is_in(name, bottom_layers)) {
			bottoms++;
			// Whatever follows a bottom layer gets no requests. With "cephfs posix", posix is
			// reported here and the count of two bottoms is reported again after the loop.
			if (i + 1 < layers.size())
				problem(section, "\"vfs objects = " + *objects + "\": " + layers[i + 1] +
							 " stands below the bottom layer " + name +
							 " and is never reached");
		} else if (is_in(name, upper_layers)) {
			// Any upper layer sets this, while the note below speaks of orvane. The two agree as
			// long as orvane is the only entry in upper_layers.
			served = true;
		} else {
			std::string t = "\"vfs objects\": unknown layer \"" + shown_name(name) + "\"";
			if (auto near = nearest(name, all))
				t += " (did you mean \"" + std::string(*near) + "\"?)";
			problem(section, t);
		}
	}
	// An empty or blank value gives no layers at all and ends up here too.
	if (bottoms == 0)
		problem(section, "\"vfs objects = " + *objects +
					 "\": no bottom layer (posix or cephfs) at the end");
	else if (bottoms > 1)
		problem(section, "\"vfs objects = " + *objects + "\": more than one bottom layer");
	// Held back when there is no bottom layer, since that chain has already been reported as a
	// problem.
	if (!served && bottoms > 0)
		note(section, "\"vfs objects = " + *objects +
				      "\": no orvane, so the share serves no previous versions");
}

void Checker::path(int snum, const std::string &section)
{
	auto root = param::get(snum, "path");
	if (!root) {
		problem(section, "no \"path\"");
		return;
	}
	try {
		// The connection is made as the user running the check, so the outcome can differ from
		// what another user would see.
		auto conn = Connection::open(snum, Identity::current());
		struct stat st {};
		Frame frame;
		smb_filename *name = synthetic_smb_fname(frame.ctx(), ".", nullptr, nullptr, 0, 0);
		// The stat goes through the top of the chain, not straight to the local file system, so
		// the layers are exercised as well. Its result is left in name->st.
		if (name == nullptr || smb_vfs_call_stat(conn->top(), name) != 0)
			problem(section, "path \"" + shown_name(*root) + "\": " + strerror(errno));
		else if (st = name->st; !S_ISDIR(st.st_mode))
			problem(section, "path \"" + shown_name(*root) + "\": not a directory");
	} catch (const kolvar::Error &e) {
		// Turning the error into a problem lets run_check go on to the remaining shares.
		problem(section, "cannot connect: " + shown_name(e.what()));
	}
}

} // namespace

int run_check(const Invocation &inv)
{
	// The configuration must be loaded before any other param call below, as they all read from
	// it.
	param::load_file(inv.config);
	Checker check(inv.config);
	// Section -1 is [global]; it is checked even when a single share was asked for.
	check.options(-1, "global");
	std::vector<std::string> shares = param::share_names();
	for (std::size_t i = 0; i < shares.size(); i++) {
		// The position in share_names() is used as the service number, so the two numberings must
		// agree.
		int snum = static_cast<int>(i);
		// service_number() gives an empty optional for an unknown share, which differs from every
		// snum. All shares are then skipped, and the check after the loop reports the name.
		if (!inv.share.empty() && param::service_number(inv.share) != snum)
			continue;
		check.options(snum, shares[i]);
		check.chain(snum, shares[i]);
		check.path(snum, shares[i]);
	}
	if (!inv.share.empty() && !param::service_number(inv.share))
		check.problem(inv.share, "no such share");
	if (check.problems() == 0)
		std::cout << shown_name(inv.config) << ": no problems found\n";
	return check.problems() == 0 ? 0 : 1;
}

} // namespace kolvar::cli
