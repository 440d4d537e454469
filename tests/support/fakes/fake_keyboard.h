// A keyboard backend for tests: records what was sent, can be told to fail, and injects key events.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/keyboard.h"

namespace quibbet::testing {

// A Keyboard that either records each backend call under mu_ for the test to read back as a copy,
// or answers from a field the test sets; the test side drives the hooked callback with press,
// release and deliver.
class FakeKeyboard : public Keyboard {
 public:
  void hook(Callback callback) override {
    // Checked before anything is stored, so a failing hook leaves the earlier callback in place
    // and hooked() unchanged.
    if (fail_hook) throw std::runtime_error("cannot hook the keyboard");
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = std::move(callback);
  }
  void send(const std::string& combo) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A refused send throws before the push, so sent() lists only the combos that went through.
    if (fail_send) throw std::runtime_error("cannot send " + combo);
    sent_.push_back(combo);
  }
  bool is_pressed(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    return pressed_.count(name) > 0;
  }
  void key_to_scan_codes(const std::string& name) override {
    // Only checks the name against known(): an unknown one throws InvalidKeyName, and a known one
    // does nothing.
    if (!known(name)) throw InvalidKeyName(name);
  }
  void combo(const std::string& hotkey) override {
    std::lock_guard<std::mutex> lock(mu_);
    combos_.push_back(hotkey);
  }
  bool allowed() override { return allow.load(); }
  void recording(bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    recordings_.push_back(on);
  }
  std::optional<std::string> capture_unavailable() override {
    std::lock_guard<std::mutex> lock(mu_);
    return no_capture;
  }

  // Names a real backend would know: modifiers, named keys, function keys, single characters.
  static bool known(const std::string& name) {
    static const std::set<std::string> names = {
        "ctrl", "right ctrl", "alt", "right alt", "shift", "left shift", "right shift", "esc", "escape",
        "space", "enter", "backspace", "tab", "caps lock", "left windows", "right windows"};
    if (names.count(name)) return true;
    // Any one-character name counts, and this also covers a bare "f".
    if (name.size() == 1) return true;
    // Function keys are "f" followed by one or two digits naming 1 to 20, so "f7" and "f20" pass
    // while "f0", "f21", "f123" and "fx" fail; the two-digit limit also keeps stoi far from
    // overflow.
    if (name.size() >= 2 && name[0] == 'f') {
      const std::string digits = name.substr(1);
      if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 2) {
        const int n = std::stoi(digits);
        return n >= 1 && n <= 20;
      }
    }
    return false;
  }

  // Test side.
  void press(const std::string& name) { set_pressed(name, true); deliver({name, true}); }
  void release(const std::string& name) { set_pressed(name, false); deliver({name, false}); }
  // Copies the callback under mu_ and calls it after the lock is released. A callback that calls
  // back into this fake (send, is_pressed) therefore does not block on the non-recursive mutex.
  // With nothing hooked, the event is dropped.
  void deliver(const KeyEvent& e) {
    Callback cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cb = callback_;
    }
    if (cb) cb(e);
  }
  // Changes what is_pressed answers without delivering any event.
  void set_pressed(const std::string& name, bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    if (down) pressed_.insert(name); else pressed_.erase(name);
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  bool hooked() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(callback_);
  }

  std::vector<std::string> combos() {
    std::lock_guard<std::mutex> lock(mu_);
    return combos_;
  }
  // What recording() was told, in order.
  std::vector<bool> recordings() {
    std::lock_guard<std::mutex> lock(mu_);
    return recordings_;
  }
  void refuse_capture(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    no_capture = why;
  }

  bool fail_hook = false;
  bool fail_send = false;
  std::atomic<bool> allow{true};  // what allowed() answers (macOS Input Monitoring)

 private:
  std::mutex mu_;
  Callback callback_;
  std::vector<std::string> sent_;
  std::vector<std::string> combos_;
  std::vector<bool> recordings_;
  std::optional<std::string> no_capture;  // what capture_unavailable() answers
  std::set<std::string> pressed_;
};

}  // namespace quibbet::testing
