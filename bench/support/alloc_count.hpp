// Counting every heap allocation the process makes while a window is open.
// The benchmark executables replace malloc and its relatives with wrappers
// that count (only while counting is on) and hand on to the C library's own.
#pragma once

#include <cstddef>

namespace bench {

// Allocations made since the window opened, by any thread of the process.
class AllocWindow {
public:
	AllocWindow();
	~AllocWindow();
	AllocWindow(const AllocWindow &) = delete;
	AllocWindow &operator=(const AllocWindow &) = delete;

	unsigned long count() const;

private:
	unsigned long start_;
};

// Heap allocations per call of fn, over n calls.
template <typename Fn> double allocs_per_call(Fn &&fn, unsigned n = 1000)
{
	AllocWindow w;
	for (unsigned i = 0; i < n; i++)
		fn();
	return static_cast<double>(w.count()) / n;
}

} // namespace bench
