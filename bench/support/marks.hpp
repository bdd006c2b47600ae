// Marks in a system-call trace: mark("module") makes a failing write of
// "bench-mark:module" to descriptor -1, which a tracer shows and nothing
// else notices. scripts/bench --syscalls counts the calls between marks.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace bench {

inline void mark(const std::string &what)
{
	int saved = errno;
	std::string text = "bench-mark:" + what;
	ssize_t ignored = write(-1, text.data(), text.size());
	(void)ignored;
	errno = saved;
}

} // namespace bench
