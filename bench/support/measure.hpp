// Paired timing. Every figure is a ratio of two ways of doing the same work
// measured side by side in one benchmark: each round runs a batch of the
// reference and a batch of the subject, the order swapping every round, so
// both see the same machine. The medians over rounds are reported, which
// leaves out rounds hit by a preemption.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

class Pair {
public:
	// batch: calls per timed batch; large enough that reading the clock
	// costs nothing next to the batch.
	explicit Pair(unsigned batch = 1) : batch_(batch) {}

	template <typename Ref, typename Subject> void round(Ref &&ref, Subject &&subject)
	{
		if (flip_) {
			subject_.push_back(time(subject));
			ref_.push_back(time(ref));
		} else {
			ref_.push_back(time(ref));
			subject_.push_back(time(subject));
		}
		flip_ = !flip_;
	}

	double ref_ns() const { return median(ref_); }
	double subject_ns() const { return median(subject_); }

	// Counters: <ref>_ns, <subject>_ns per call, their ratio and difference.
	void report(benchmark::State &state, const std::string &ref = "floor",
		    const std::string &subject = "module") const
	{
		double r = ref_ns(), s = subject_ns();
		state.counters[ref + "_ns"] = r;
		state.counters[subject + "_ns"] = s;
		state.counters["ratio"] = r > 0 ? s / r : 0;
		state.counters["added_ns"] = s - r;
	}

private:
	template <typename Fn> double time(Fn &&fn)
	{
		auto start = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < batch_; i++)
			fn();
		auto end = std::chrono::steady_clock::now();
		return std::chrono::duration<double, std::nano>(end - start).count() / batch_;
	}

	static double median(std::vector<double> v)
	{
		if (v.empty())
			return 0;
		auto mid = v.begin() + static_cast<long>(v.size() / 2);
		std::nth_element(v.begin(), mid, v.end());
		return *mid;
	}

	unsigned batch_;
	bool flip_ = false;
	std::vector<double> ref_, subject_;
};

} // namespace bench
