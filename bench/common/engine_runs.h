// What the benchmarks that start engines and other programs share: a clock, running a
// helper program that must succeed, a process's CPU time, and a tap of a key on the test display.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "basics.h"
#include "engine/engine_process.h"
#include "x11/x11_harness.h"

namespace quibbet::bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a program to its end; throws with its standard error when it fails or takes longer.
inline void run_or_die(const std::vector<std::string>& argv, double seconds = 300) {
  testing::ChildProcess p(argv);
  if (p.wait_exit(seconds) != 0) throw std::runtime_error(argv[0] + " failed: " + p.err());
}

// The CPU time (user + system, seconds) a process has used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Presses and releases a key on the test display, as a person would (through XTest).
inline void tap(const std::string& keysym) {
  testing::xdotool({"keydown", testing::xdotool_key(testing::keycode(keysym))});
  testing::xdotool({"keyup", testing::xdotool_key(testing::keycode(keysym))});
}

}  // namespace quibbet::bench
