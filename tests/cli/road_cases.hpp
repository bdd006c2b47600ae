// Tables of black-box cases run on both roads: every case locally, those
// marked on_cluster also on the cluster (ctest label "ceph", skipped when
// KOLVAR_CEPH_DIR is not set).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_share.hpp"

namespace kolvar::clitest {

template <typename Case> struct RoadCase {
	Road road;
	const Case *c;
};

template <typename Case> void PrintTo(const RoadCase<Case> &p, std::ostream *os)
{
	*os << (p.road == Road::local ? "local " : "ceph ") << p.c->name;
}

template <typename Case>
std::vector<RoadCase<Case>> road_cases(const std::vector<Case> &table, Road road)
{
	std::vector<RoadCase<Case>> out;
	for (const auto &c : table)
		if (road == Road::local || c.on_cluster)
			out.push_back({road, &c});
	return out;
}

template <typename Case> std::string case_name(const testing::TestParamInfo<RoadCase<Case>> &info)
{
	return info.param.c->name;
}

// Skips the running test when it is for the cluster and there is none.
inline bool cluster_missing(Road road)
{
	return road == Road::ceph && ceph_dir().empty();
}

} // namespace kolvar::clitest
