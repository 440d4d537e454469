// A level sink for recorder tests that records what it gets and can be held shut, like a shell
// that has stopped reading its events: while shut, each report waits until it opens again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quibbet::testing {

class GatedLevels {
 public:
  std::function<void(double)> sink() {
    return [this](double v) {
      std::unique_lock lock(mu_);
      levels_.push_back(v);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  void set_open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Whether at least `n` levels have come within `timeout`.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return levels_.size() >= n; });
  }
  std::vector<double> levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }
  // The levels so far, forgetting them.
  std::vector<double> take() {
    std::lock_guard lock(mu_);
    return std::exchange(levels_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<double> levels_;
};

}  // namespace quibbet::testing
