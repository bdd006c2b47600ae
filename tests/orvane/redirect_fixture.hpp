// Shared by the conversion and redirected-read tests: orvane stacked over
// memfs, the snapshot second the tests ask for, path helpers and a check
// that every case leaves no allocation behind.
#pragma once

// First: the module header chooses the debug class of what it includes.
extern "C" {
#include "orvane_private.h"
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <kolvar/debug.h>
#include <kolvar/log_capture.hpp>
#include <kolvar/memctx.h>
#include <kolvar/nttime.h>

#include "chain.hpp"
#include "checks.hpp"

namespace orvane_redirect_test {

// The connect path of memfs::Chain.
inline constexpr const char *kConnectPath = "/srv/a";

// The snapshot second the tests look for, and birth times around it.
inline constexpr time_t kSnapSecs = 1700000000;
inline constexpr const char *kBtime = "1700000000.123456789";
inline constexpr const char *kBtimeEarlier = "1699999995.5";

inline NTTIME stamp(time_t secs = kSnapSecs) { return unix_to_nt_time(secs); }

// A non-zero stamp before 1970: it converts to snapshot time 0.
inline constexpr NTTIME kPreEpochStamp = 1;

// A relative path of exactly len characters: components of at most 200
// characters of fill, joined by '/'.
inline std::string path_of_length(size_t len, char fill = 'd')
{
	std::string p;
	while (p.size() < len) {
		if (!p.empty())
			p += '/';
		size_t n = std::min<size_t>(200, len - p.size());
		p.append(n, fill);
	}
	return p;
}

// The records of the given functions, as (level, function, text).
struct Logged {
	int level;
	std::string function;
	std::string text;
	bool operator==(const Logged &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Logged &l)
{
	return os << "{" << l.level << ", " << l.function << ", \"" << l.text << "\"}";
}

inline std::vector<Logged> logged_by(const kolvar::log::Capture &log,
				     std::vector<std::string_view> functions)
{
	std::vector<Logged> out;
	for (const auto &r : log.records()) {
		for (std::string_view f : functions) {
			if (r.function == f) {
				out.push_back({r.level, r.function, r.text});
				break;
			}
		}
	}
	return out;
}

using memfs::LeakCheck;
using memfs::TraceLevel;

// orvane over memfs, traced and captured; every case must leave the
// allocation count as it found it.
class OrvaneChainTest : public ::testing::Test {
protected:
	OrvaneChainTest() : chain_(&orvane_fns) {}

	memfs::MemFs &fs() { return chain_.fs(); }
	vfs_handle_struct *handle() { return chain_.top(); }
	connection_struct *conn() { return chain_.conn(); }

	memfs::Chain chain_;
	TraceLevel trace_;
	kolvar::log::Capture log_; // keeps the traces off stderr; tests read it
	LeakCheck leaks_;
};

} // namespace orvane_redirect_test
