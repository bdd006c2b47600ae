// The benchmark executables' common main: each defines register_benchmarks,
// which builds what its benchmarks run on and registers them; what it
// returns lives until every benchmark has run.
#pragma once

#include <memory>

namespace bench {

struct World {
	virtual ~World() = default;
};

std::unique_ptr<World> register_benchmarks();

} // namespace bench
