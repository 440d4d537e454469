// Holds one thread at a chosen point until the test lets it go: the thread that reaches an armed
// point() waits there; the test waits until it is held, does what it wants meanwhile, then resumes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quibbet::testing {

class Pause {
 public:
  ~Pause() { resume(); }

  // The next point() call is held.
  void arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    held_ = false;
    ++round_;
  }
  // Called by the code under test at the critical point.
  void point() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    const int round = round_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return resumed_ >= round; });
  }
  // Waits until a thread is held at the point; false after ten seconds.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    resumed_ = round_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false;
  int round_ = 0, resumed_ = 0;  // the rounds armed and let go
};

}  // namespace quibbet::testing
