#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace levrano::tools {

/// The seconds one call of `run` takes.
template <class Run>
double Seconds(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The median of `values` (of an even count, the upper of the middle two); 0 when empty.
inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The median, in milliseconds, of `runs` calls of `run`.
template <class Run>
double MedianMs(int runs, Run&& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        times.push_back(1e3 * Seconds(run));
    }
    return Median(std::move(times));
}

}  // namespace levrano::tools
