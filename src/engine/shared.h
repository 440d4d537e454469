// A value shared between threads without a wider lock: every read and every write is indivisible
// (a short lock per access), and readers get a copy. Lists are replaced whole, never changed in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quibbet {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Tells background loops that their engine is going away.
class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps `seconds` or until stop(); true when stopped.
  bool wait_for(double seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace quibbet
