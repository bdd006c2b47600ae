// Small RAII helpers for tests of layers:
//   LeakCheck   fails the test when allocations made during its life outlive it;
//   TraceLevel  sets debug class 12 to a level for its life;
//   Scratch     a context of its own for a test's names and file records,
//               released before a LeakCheck declared earlier checks.
// Declare a LeakCheck before anything whose allocations it must count and
// a Scratch after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <kolvar/debug.h>
#include <kolvar/memctx.h>
#include <kolvar/services.h>

#include "chain.hpp"

namespace memfs {

class LeakCheck {
public:
	LeakCheck() : live_(memctx_live_count()) {}
	~LeakCheck() { EXPECT_EQ(memctx_live_count(), live_) << "allocations left behind"; }
	LeakCheck(const LeakCheck &) = delete;
	LeakCheck &operator=(const LeakCheck &) = delete;

private:
	size_t live_;
};

class TraceLevel {
public:
	explicit TraceLevel(int level = 10) : saved_(debuglevel_get_class(DBGC_VFS))
	{
		debuglevel_set_class(DBGC_VFS, level);
	}
	~TraceLevel() { debuglevel_set_class(DBGC_VFS, saved_); }
	TraceLevel(const TraceLevel &) = delete;
	TraceLevel &operator=(const TraceLevel &) = delete;

private:
	int saved_;
};

class Scratch {
public:
	Scratch() : ctx_(memctx_new(nullptr)) {}
	~Scratch() { memctx_free(ctx_); }
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	MEM_CTX *ctx() { return ctx_; }

	smb_filename *name(const std::string &base, NTTIME twrp = 0, uint32_t flags = 0)
	{
		return synthetic_smb_fname(ctx_, base.c_str(), nullptr, nullptr, twrp, flags);
	}

	// A file record of chain, owned by this context.
	files_struct *fsp(Chain &chain, const std::string &base, bool is_directory,
			  NTTIME twrp = 0, uint32_t flags = 0)
	{
		return static_cast<files_struct *>(
			memctx_steal(ctx_, chain.make_fsp(base, is_directory, twrp, flags)));
	}

private:
	MEM_CTX *ctx_;
};

} // namespace memfs
