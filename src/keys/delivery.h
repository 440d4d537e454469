// The hand-over between a platform's key listener and the engine's key callback.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "keys/keyboard.h"

namespace quibbet {

// An unbounded first-in-first-out queue of key events with one thread that takes them out and calls
// the engine's callback, one at a time, in the order they were pushed. The listener's thread only
// pushes: the system stops waiting for a key listener that dawdles (Windows removes a slow low-level
// hook, macOS disables a slow event tap), so the callback, which may open the microphone, must never
// run there.
class KeyDelivery {
 public:
  KeyDelivery() = default;
  KeyDelivery(const KeyDelivery&) = delete;
  KeyDelivery& operator=(const KeyDelivery&) = delete;
  // Stops the thread after the event it is delivering; events still queued are dropped. Not from
  // inside the callback.
  ~KeyDelivery();

  // Starts the delivery thread with `callback`. Events pushed earlier are delivered first. Once only.
  // A callback that throws loses only that event: the thread goes on with the next one.
  void start(Keyboard::Callback callback);

  // Queues one event and returns at once. Any thread.
  void push(KeyEvent event);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<KeyEvent> queue_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  Keyboard::Callback callback_;
  std::thread thread_;
};

}  // namespace quibbet
