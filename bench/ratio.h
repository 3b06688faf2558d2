// What the benchmarks share: samples per case kept for the run, their medians,
// and the line that reports one case against another as a ratio with its goal.
#pragma once
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Seconds (or any unit, the same for both sides of a ratio) per round, by case.
inline std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

inline double median_of(const std::string& name) { return median(samples()[name]); }
inline double least_of(const std::string& name) {
  const auto& v = samples()[name];
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Prints "what: a / b = ratio (goal: sign limit)" and whether the goal is met.
// `at_most`: the ratio may not exceed `limit`; otherwise it may not fall below it.
inline bool report_ratio(const char* what, double a, double b, double limit, bool at_most) {
  if (a == 0 || b == 0) return false;
  const double ratio = a / b;
  const bool met = at_most ? ratio <= limit : ratio >= limit;
  std::printf("%-48s %.3g / %.3g = %.3g (goal %s %.3g): %s\n", what, a, b, ratio, at_most ? "<=" : ">=", limit,
              met ? "met" : "MISSED");
  return met;
}

// Runs the program's benchmarks as Google Benchmark's own main does.
inline void run_all(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

using Clock = std::chrono::steady_clock;

// The processor time of this process (all its threads), in seconds. Work done
// in this process alone is timed by it: what other processes of a shared
// machine take from the cores does not count.
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
