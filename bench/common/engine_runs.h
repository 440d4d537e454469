// What the benchmarks that start engines and other programs share: a clock, the median, running a
// helper program that must succeed, and a tap of a key on the test display.
#pragma once

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_process.h"
#include "x11/x11_harness.h"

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

// Presses and releases a key on the test display, as a person would (through XTest).
inline void tap(const std::string& keysym) {
  testing::xdotool({"keydown", testing::xdotool_key(testing::keycode(keysym))});
  testing::xdotool({"keyup", testing::xdotool_key(testing::keycode(keysym))});
}

}  // namespace quibbet::bench
