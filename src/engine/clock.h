// The engine's clock: seconds on a monotonic scale. Tests substitute their own.
#pragma once

#include <chrono>
#include <functional>

namespace quibbet {

using Clock = std::function<double()>;

inline double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quibbet
