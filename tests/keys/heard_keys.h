// The key events a keyboard backend delivers, for the tests of the backends that hear the talk key
// through the compositor (sway, KWin).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "keys/keyboard.h"

namespace quibbet {

using Keys = std::vector<std::string>;

// Every key event the backend delivers, as "+name" / "-name".
class Heard {
 public:
  Keyboard::Callback callback() {
    return [this](const KeyEvent& event) {
      std::lock_guard lock(mutex_);
      keys_.push_back((event.down ? "+" : "-") + event.name.value_or("?"));
      changed_.notify_all();
    };
  }
  // Waits until `count` events were heard; all of them.
  Keys wait(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return keys_.size() >= count; });
    return keys_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Keys keys_;
};

}  // namespace quibbet
