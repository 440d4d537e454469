#include "keys/delivery.h"

#include <stdexcept>
#include <utility>

namespace quibbet {

KeyDelivery::~KeyDelivery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeyDelivery::start(Keyboard::Callback callback) {
  if (thread_.joinable()) throw std::logic_error("key delivery already started");
  callback_ = std::move(callback);
  thread_ = std::thread([this] { run(); });
}

void KeyDelivery::push(KeyEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void KeyDelivery::run() {
  for (;;) {
    KeyEvent event;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      callback_(event);
    } catch (...) {
      // The engine's callback handles its expected failures itself; anything else costs only this
      // event, never the keys that follow.
    }
  }
}

}  // namespace quibbet
