// Test helpers for the Windows tests: a second low-level keyboard hook that records every key event
// exactly as Windows reports it, and waiting on a condition with a deadline.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quibbet::testing {

inline constexpr auto DEADLINE = std::chrono::seconds(10);

// Polls `done` until it holds or the deadline passes; the answer of the last poll.
inline bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    Sleep(2);
  }
  return true;
}

struct RawKey {
  DWORD vk;
  bool down;
  bool injected;
  ULONG_PTR extra;
  bool operator==(const RawKey&) const = default;
};

// Installs its own WH_KEYBOARD_LL hook on its own thread for its lifetime.
class Witness {
 public:
  Witness() {
    thread_ = std::thread([this] {
      MSG message;
      PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      current_ = this;
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Witness::hook_procedure, GetModuleHandleW(nullptr), 0);
      thread_id_ = GetCurrentThreadId();
      ready_ = hook ? 1 : -1;
      if (!hook) return;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      UnhookWindowsHookEx(hook);
    });
    while (ready_ == 0) Sleep(1);
    if (ready_ < 0) {
      thread_.join();
      throw std::runtime_error("the witness could not hook the keyboard");
    }
  }
  ~Witness() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
    current_ = nullptr;
  }

  std::vector<RawKey> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Waits until some recorded key matches `vk` and direction; true when one came.
  bool saw(DWORD vk, bool down) {
    return wait_until([&] {
      for (const auto& k : keys()) {
        if (k.vk == vk && k.down == down) return true;
      }
      return false;
    });
  }

 private:
  static LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data) {
    Witness* self = current_.load();
    if (code == HC_ACTION && self) {
      const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
      std::lock_guard lock(self->mutex_);
      self->keys_.push_back({record->vkCode, message == WM_KEYDOWN || message == WM_SYSKEYDOWN,
                                 (record->flags & LLKHF_INJECTED) != 0, record->dwExtraInfo});
    }
    return CallNextHookEx(nullptr, code, message, data);
  }

  static inline std::atomic<Witness*> current_{nullptr};
  std::mutex mutex_;
  std::vector<RawKey> keys_;
  std::atomic<int> ready_{0};
  DWORD thread_id_ = 0;
  std::thread thread_;
};

// Injects key events the way another program would: no mark of ours.
inline void inject(const std::vector<std::pair<WORD, bool>>& keys) {
  std::vector<INPUT> inputs;
  for (const auto& [vk, down] : keys) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size()) {
    throw std::runtime_error("SendInput refused the test's keys");
  }
}

}  // namespace quibbet::testing
