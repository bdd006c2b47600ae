// The (operation, road) pairs that both sweeps walk, and how they name them.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sweep_world.hpp"

namespace faults {

struct Case {
	const Op *op;
	Road road;
};

inline std::vector<Case> all_cases()
{
	std::vector<Case> out;
	for (const Op &op : operations())
		for (Road r : op.roads())
			out.push_back({&op, r});
	return out;
}

inline std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return std::string(info.param.op->name) + "_" + road_name(info.param.road);
}

inline void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.op->name << " on " << road_name(c.road);
}

// Collects what went wrong over many runs and prints the first few.
class Violations {
public:
	void add(const std::string &what) { list_.push_back(what); }
	bool empty() const { return list_.empty(); }
	std::string text() const
	{
		std::string s = std::to_string(list_.size()) + " violation(s):\n";
		for (size_t i = 0; i < list_.size() && i < 12; i++)
			s += "  " + list_[i] + "\n";
		if (list_.size() > 12)
			s += "  ...\n";
		return s;
	}

private:
	std::vector<std::string> list_;
};

// What every run must hold whatever failed: nothing left allocated, no
// descriptor left open, the caller's records as they came.
inline void check_clean(const CallRun &r, const std::string &where, Violations &v)
{
	if (r.leaked != 0)
		v.add(where + ": " + std::to_string(r.leaked) + " allocation(s) left behind");
	if (r.open_fds != 0)
		v.add(where + ": " + std::to_string(r.open_fds) + " descriptor(s) left open");
	if (!r.record_damage.empty())
		v.add(where + ": caller's record changed: " + r.record_damage);
}

// The fault-free run of a case, checked like every other run.
inline CallRun reference_run(const Op &op, Road road, Violations &v)
{
	CallRun ref = run_op(op, road, 0);
	check_clean(ref, "fault-free run", v);
	return ref;
}

// A run of the directory road whose own snapshot directory is never
// reached: the result of the road through the parent.
inline Outcome parent_road_outcome(const Op &op)
{
	return run_op(op, Road::Dir, 0, [](memfs::MemFs &fs) {
		       fs.fail("stat", ENOENT, memfs::When::always(), "a/b/.snap");
	       })
		.out;
}

template <typename T> std::string text_of(const T &x)
{
	std::ostringstream s;
	s << x;
	return s.str();
}

} // namespace faults
