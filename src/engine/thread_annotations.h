// Lock rules the compiler checks. Under clang with -Wthread-safety, a field marked GUARDED_BY(mu) may
// only be touched with mu held and a function marked REQUIRES(mu) only called with it held; other
// compilers see nothing. libstdc++'s std::mutex carries no annotations, hence Mutex, MutexLock and
// CondVar here: the same primitives, described to the analysis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quibbet {

// A std::mutex that knows its owner, so that a part given someone else's lock can check at run time
// that its caller holds it (assert_held) where the analysis cannot follow the reference.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Ends the process when the calling thread does not hold the lock: a broken lock rule is a bug
  // that must not go on silently. From here on, the analysis counts the lock as held.
  void assert_held() const ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::fputs("quibbet: a lock that must be held is not\n", stderr);
    std::abort();
  }

 private:
  std::mutex mu_;
  // Written only by the holder; another thread's read may be stale but never equals its own id.
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex that the caller holds. Waits may wake spuriously: callers loop
// on their condition, which the analysis then sees read under the lock (a predicate lambda it
// would not).
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // False once `deadline` has passed.
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace quibbet
