// Allocation-failure sweep: for every operation of the table and each of
// its roads, the Nth allocation of the call fails, for N = 1, 2, ... until a
// run completes without the injected failure firing. Every run must report
// the failure the operation gives for running out of memory, or, where the
// failed allocation lay on a road that the module abandons anyway (the
// first attempt of a conversion), the result of the road it takes instead;
// it must leave nothing allocated, no directory open and the caller's
// records as they came. The last run must give the fault-free result.
#include <cstdio>
#include <optional>

#include "sweep_cases.hpp"

namespace faults {
namespace {

class AllocSweep : public testing::TestWithParam<Case> {};

TEST_P(AllocSweep, EveryFailedAllocationIsReportedAndCleanedUp)
{
	const Op &op = *GetParam().op;
	const Road road = GetParam().road;

	Violations v;
	const CallRun ref = reference_run(op, road, v);
	ASSERT_TRUE(v.empty()) << v.text();

	// Only the directory road can succeed another way: through the parent.
	std::optional<Outcome> parent;
	if (op.kind == Kind::Redirect && road == Road::Dir)
		parent = parent_road_outcome(op);

	unsigned long sites = 0;
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 5000u) << "the sweep does not end";
		const CallRun r = run_op(op, road, n);
		const std::string where = "allocation " + std::to_string(n);
		check_clean(r, where, v);
		if (!r.fault_fired) {
			if (r.out != ref.out)
				v.add("run without fault gave " + text_of(r.out) + ", expected " +
				      text_of(ref.out));
			break;
		}
		sites++;

		const bool enomem = op.is_failure_of(r.out, ENOMEM);
		const bool same = r.out == ref.out;
		const bool via_parent = parent && r.out == *parent;
		if (!enomem && !same && !via_parent) {
			v.add(where + " gave " + text_of(r.out) + "; expected ENOMEM or " +
			      text_of(ref.out));
			continue;
		}
		if (enomem && op.kind == Kind::Enum) {
			if (!r.out.data.empty())
				v.add(where + ": " + r.out.data);
			if (r.out.volumes != kVolumesUntouched &&
			    (r.out.volumes < 0 || r.out.volumes > ref.out.volumes))
				v.add(where + ": num_volumes " + std::to_string(r.out.volumes));
		}
		// The first attempt's error never surfaces: ENOMEM on the directory
		// road comes from the parent road or from after a complete first attempt.
		if (enomem && parent && !r.called("stat", "a/.snap") &&
		    !r.called("getxattr", "a/b/.snap/s1"))
			v.add(where + ": ENOMEM of the abandoned first attempt surfaced");
	}

	RecordProperty("alloc_sites", static_cast<int>(sites));
	std::printf("[alloc sweep] %-22s %-15s %3lu allocation sites\n", op.name, road_name(road),
		    sites);
	EXPECT_TRUE(v.empty()) << v.text();
}

INSTANTIATE_TEST_SUITE_P(Table, AllocSweep, testing::ValuesIn(all_cases()), case_name);

} // namespace
} // namespace faults
