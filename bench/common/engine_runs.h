// What the benchmarks that start engines and other programs share: a clock, the median, and running
// a helper program that must succeed.
#pragma once

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_process.h"

namespace quibbet::bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a program to its end; throws with its standard error when it fails or takes longer.
inline void run_or_die(const std::vector<std::string>& argv, double seconds = 300) {
  testing::ChildProcess p(argv);
  if (p.wait_exit(seconds) != 0) throw std::runtime_error(argv[0] + " failed: " + p.err());
}

}  // namespace quibbet::bench
