// Next-layer fault sweep: every call that reaches the layer below in the
// fault-free run of an operation is made to fail in turn, with EIO, EACCES
// and ENOENT (and ERANGE for the birth-time attribute read), and the run is
// checked against what the module promises for a failure at that point:
//
//   the forwarded call        its failure and errno come back unchanged
//   the first attempt of a    abandoned: the result is that of the parent
//   conversion                road, never the first attempt's error
//   the search that decides   stat, open, fdopendir: that errno; access check:
//                             the refusal message and the mapped errno;
//                             birth time: the read-failure message and errno;
//                             directory read: ENOENT (the host's reader yields
//                             "no more entries" for a failed read) or errno
//   enumeration               as the search, and the label array released,
//                             num_volumes untouched before the listing, the
//                             count reached after; a failed directory read
//                             must not pass for a shorter listing
//   closing a directory       changes nothing
//
// Every run must leave nothing allocated, no directory open and the
// caller's records as they came.
#include <cstdio>
#include <cstring>
#include <optional>

#include "sweep_cases.hpp"

namespace faults {
namespace {

std::vector<int> errors_for(const memfs::Call &c)
{
	std::vector<int> errs = {EIO, EACCES, ENOENT};
	auto it = c.args.find("name");
	if (c.op == "getxattr" && it != c.args.end() && it->second == ORVANE_BTIME_XATTR)
		errs.push_back(ERANGE);
	return errs;
}

// The errno that a refused access check turns into.
int refusal_errno(int err) { return map_errno_from_nt_status(map_nt_error_from_unix(err)); }

std::string read_failure_message(int err)
{
	return std::string("failed to get ") + ORVANE_BTIME_XATTR + " xattr: " + std::strerror(err);
}

const char *kRefusal = "user does not have list permission on snapdir";

// Where a call of the fault-free run stands.
struct Phases {
	std::optional<size_t> forward; // the operation handed on
	size_t search_from = 0;        // calls before it belong to an abandoned attempt
};

Phases phases_of(const Op &op, Road road, const CallRun &ref)
{
	Phases p;
	for (size_t i = ref.calls.size(); i-- > 0;) {
		if (ref.calls[i].op == op.name) {
			p.forward = i;
			break;
		}
	}
	if (op.kind == Kind::Enum)
		p.forward.reset();
	size_t end = p.forward.value_or(ref.calls.size());
	if (op.kind == Kind::Redirect && road != Road::Live) {
		const std::string parent_snapdir = road == Road::Dir ? "a/.snap" : "a/b/.snap";
		p.search_from = end;
		for (size_t i = 1; i < end; i++) {
			const memfs::Call &c = ref.calls[i];
			if (c.op == "stat" && c.base_name() == parent_snapdir) {
				p.search_from = i;
				break;
			}
		}
	}
	return p;
}

class NextLayerSweep : public testing::TestWithParam<Case> {};

TEST_P(NextLayerSweep, EachFailureBelowIsReportedAsPromised)
{
	const Op &op = *GetParam().op;
	const Road road = GetParam().road;

	Violations v;
	const CallRun ref = reference_run(op, road, v);
	ASSERT_TRUE(v.empty()) << v.text();

	// Refused changes and the stopped asynchronous read never reach below.
	if ((op.kind == Kind::Guard && road != Road::Live) || op.kind == Kind::Async) {
		EXPECT_TRUE(ref.calls.empty()) << ref.calls.size() << " call(s) reached memfs, first "
					       << ref.calls.front().op;
		return;
	}

	const Outcome parent =
		op.kind == Kind::Redirect && road == Road::Dir ? parent_road_outcome(op) : ref.out;

	const Phases ph = phases_of(op, road, ref);
	const size_t last = ph.forward ? *ph.forward : ref.calls.size() - 1;
	unsigned long swept = 0;
	std::map<std::string, unsigned long> ordinal;

	for (size_t i = 0; i <= last && i < ref.calls.size(); i++) {
		const memfs::Call &call = ref.calls[i];
		const unsigned long k = ++ordinal[call.op];
		for (int err : errors_for(call)) {
			swept++;
			const CallRun r = run_op(op, road, 0, [&](memfs::MemFs &fs) {
				fs.fail(call.op, err, memfs::When::nth(k));
			});
			const std::string where = call.op + " #" + std::to_string(k) + " (" +
						  (call.paths.empty() ? "" : call.base_name()) +
						  ") failing with " + std::strerror(err);
			// memfs keeps a stream whose closedir it fails; a real directory is
			// gone after closedir whatever it reports, so only that check is waived.
			CallRun checked = r;
			if (call.op == "closedir")
				checked.open_fds = 0;
			check_clean(checked, where, v);
			const Outcome &o = r.out;
			auto expect = [&](bool ok, const std::string &want) {
				if (!ok)
					v.add(where + " gave " + text_of(o) + "; expected " + want);
			};

			if (call.op == "closedir") {
				expect(o == ref.out, "the fault-free " + text_of(ref.out));
			} else if (ph.forward && i == *ph.forward) {
				expect(op.is_failure_of(o, err), "the next layer's failure unchanged");
			} else if (i < ph.search_from) {
				expect(o == parent, "the parent road's " + text_of(parent));
			} else if (call.op == "get_nt_acl_at") {
				expect(op.is_failure_of(o, refusal_errno(err)) && r.logged(kRefusal),
				       "the refusal message and the mapped errno");
			} else if (call.op == "getxattr") {
				expect(op.is_failure_of(o, err) && r.logged(read_failure_message(err)),
				       "errno and \"" + read_failure_message(err) + "\"");
			} else if (call.op == "readdir") {
				if (op.kind == Kind::Enum)
					expect(op.is_failure_of(o, err) || o == ref.out,
					       "the failure, not a listing shorter than " +
						       text_of(ref.out));
				else
					expect(op.is_failure_of(o, err) || op.is_failure_of(o, ENOENT),
					       "ENOENT or the read's errno");
			} else {
				expect(op.is_failure_of(o, err), "that errno");
			}

			if (op.kind == Kind::Enum && o.failed) {
				if (!o.data.empty())
					v.add(where + ": " + o.data);
				long long want = kVolumesUntouched;
				if (call.op == "getxattr")
					want = static_cast<long long>(k);
				else if (call.op == "readdir")
					want = o.volumes; // the count reached, whatever it was
				if (o.volumes != want)
					v.add(where + ": num_volumes " + std::to_string(o.volumes) +
					      ", expected " + std::to_string(want));
			}
		}
	}

	RecordProperty("next_layer_faults", static_cast<int>(swept));
	std::printf("[next-layer sweep] %-22s %-15s %3lu failures of %zu calls\n", op.name,
		    road_name(road), swept, std::min(last + 1, ref.calls.size()));
	EXPECT_TRUE(v.empty()) << v.text();
}

INSTANTIATE_TEST_SUITE_P(Table, NextLayerSweep, testing::ValuesIn(all_cases()), case_name);

} // namespace
} // namespace faults
