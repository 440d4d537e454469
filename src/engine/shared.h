// A value shared between threads without a wider lock: every read and every write is indivisible
// (a short lock per access), and readers get a copy. Lists are replaced whole, never changed in place.
#pragma once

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

}  // namespace quibbet
