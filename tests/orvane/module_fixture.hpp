// orvane over memfs for the frame, guard and discovery tests: traced at
// level 10 into a capture, every case checked for allocations left behind.
#pragma once

// First: the module's header sets the debug class its records use.
extern "C" {
#include "orvane_private.h"
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kolvar/log_capture.hpp>
#include <kolvar/nttime.h>

#include "chain.hpp"
#include "checks.hpp"

namespace orvane_unit {

using memfs::LeakCheck;
using memfs::Scratch;
using memfs::TraceLevel;

inline constexpr time_t kSnapSecs = 1700000000;
inline NTTIME stamp(time_t secs = kSnapSecs) { return unix_to_nt_time(secs); }
// A non-zero stamp before 1970: it converts to snapshot time 0.
inline constexpr NTTIME kPreEpochStamp = 1;

// One captured record, as the tests compare it.
struct Logged {
	int level;
	std::string function;
	std::string text;
	bool operator==(const Logged &) const = default;
};

inline void PrintTo(const Logged &l, std::ostream *os)
{
	*os << "{" << l.level << ", " << l.function << ", \"" << l.text << "\"}";
}

// The module's own records (those of functions named orvane_*).
inline std::vector<Logged> logged(const kolvar::log::Capture &log)
{
	std::vector<Logged> out;
	for (const auto &r : log.records()) {
		if (r.function.rfind("orvane_", 0) != 0)
			continue;
		EXPECT_EQ(r.cls, DBGC_VFS) << r.text;
		out.push_back({r.level, r.function, r.text});
	}
	return out;
}

// A relative path of len characters: components of about 200 characters.
inline std::string long_path(size_t len, char fill = 'd')
{
	std::string p(len, fill);
	for (size_t i = 200; i + 1 < len; i += 201)
		p[i] = '/';
	return p;
}

class ChainTest : public ::testing::Test {
protected:
	ChainTest() : chain_(&orvane_fns) {}

	memfs::MemFs &fs() { return chain_.fs(); }
	vfs_handle_struct *handle() { return chain_.top(); }
	connection_struct *conn() { return chain_.conn(); }

	memfs::Chain chain_;
	TraceLevel trace_;
	kolvar::log::Capture log_;
	LeakCheck leaks_;
	Scratch scratch_;
};

} // namespace orvane_unit
