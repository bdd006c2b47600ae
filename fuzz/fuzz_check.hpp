// What every fuzz target shares: a check that stops the run on a broken
// invariant (so libFuzzer keeps the input), the input as text, and log
// records that are formed in full, as in a server, but go nowhere
// (fuzz_init.cpp sets that up for every target).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                    \
	do {                                                                \
		if (!(cond)) {                                              \
			std::fprintf(stderr, "%s:%d: invariant broken: %s\n", \
				     __FILE__, __LINE__, #cond);            \
			std::abort();                                       \
		}                                                           \
	} while (0)

inline std::string_view fuzz_text(const uint8_t *data, size_t size)
{
	return std::string_view(reinterpret_cast<const char *>(data), size);
}
