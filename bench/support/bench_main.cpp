/*
 * Builds and runs the benchmarks only once the command line is accepted.
 */
#include "bench_main.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Held in a variable to outlive the run.
	auto world = bench::register_benchmarks();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
