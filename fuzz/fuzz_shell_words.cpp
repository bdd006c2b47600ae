// Any line typed to kolvar's shell through its word splitting. A line is
// refused (an unterminated quote) or splits into non-empty commands whose
// words, quoted back, split into the same commands again.
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "invocation.hpp"
#include "shell_words.hpp"

using namespace kolvar::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view line = fuzz_text(data, size);
	std::vector<Words> commands;
	try {
		commands = split_commands(line);
	} catch (const UsageError &) {
		return 0;
	}
	std::string again;
	for (const auto &words : commands) {
		FUZZ_CHECK(!words.empty());
		for (const auto &w : words)
			again += quote_word(w) + " ";
		again += ";";
	}
	FUZZ_CHECK(split_commands(again) == commands);
	return 0;
}
