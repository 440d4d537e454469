// Small things shared between threads: a value read and written whole, a stop signal for background
// loops, and a count of detached threads that an owner can wait for.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "engine/thread_annotations.h"

namespace quibbet {

// A value shared between threads without a wider lock: every read and every write is indivisible
// (a short lock per access), and readers get a copy. Lists are replaced whole, never changed in place.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }
  void set(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

// Tells background loops that their engine is going away.
class StopSignal {
 public:
  void stop() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps `seconds` or until stop(); true when stopped.
  bool wait_for(double seconds) EXCLUDES(mu_) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    MutexLock lock(mu_);
    while (!stopped_) {
      if (!cv_.wait_until(mu_, deadline)) return stopped_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Detached threads, counted: the owner waits until none runs (each one signals its end, so nobody
// polls). A body must not throw past its own handlers; what escapes is dropped.
class CountedThreads {
 public:
  void spawn(std::function<void()> body) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++running_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      try {
        std::function<void()> run = std::move(body);  // gone with what it holds before the count drops
        run();
      } catch (...) {
        // Nothing may escape a background thread.
      }
      MutexLock lock(mu_);
      if (--running_ == 0) ended_.notify_all();
    }).detach();
  }
  bool idle() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return running_ == 0;
  }
  // Returns once every spawned thread has ended.
  void wait_idle() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0) ended_.wait(mu_);
  }

 private:
  mutable Mutex mu_;
  CondVar ended_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace quibbet
