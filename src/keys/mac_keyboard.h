// The macOS keyboard backend, apart from its calls into Apple's frameworks: the key sets, the choice
// between a listen-only and a filtering event tap, the permission wait, the delivery of events and
// the shortcuts sent with Command. keyboard_mac.mm supplies a System over Quartz Event Services and
// defines Keyboard::Default() with it; tests supply a fake one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/delivery.h"
#include "keys/keyboard.h"
#include "keys/mac_logic.h"

namespace quibbet::mac {

// A keyboard listener on an event tap: hears keys on a thread of its own from start() until stop().
class Listener {
 public:
  virtual ~Listener() = default;
  // Throws std::runtime_error when the system gives no tap.
  virtual void start() = 0;
  // Returns once the handlers and the filter can no longer be called.
  virtual void stop() = 0;
};

struct ListenerHandlers {
  std::function<void(const TapKey&)> press;
  std::function<void(const TapKey&)> release;
  // With a filter the tap is an active one: the filter sees every event (key_event is true for key
  // downs and key ups, false for flag changes) and returns false to drop it. Dropped key events still
  // reach the handlers. Without one the tap only listens.
  std::function<bool(bool key_event, int64_t keycode)> filter;
};

// One event as the event tap hands it over, apart from Quartz.
struct TapEvent {
  enum class Kind { key_down, key_up, flags_changed };
  Kind kind = Kind::key_down;
  int64_t keycode = -1;
  uint64_t flags = 0;                  // the modifier flags (a flag change)
  std::function<std::string()> typed;  // what the key types, lower case; asked only for keys without a name
};

// What the tap's callback does with one event: names it and hands it to the handlers (a flag change
// through modifier_move), then, when `filtering`, lets the filter decide. Returns whether the
// application gets the event. Never throws: the callback runs inside Quartz's C frames, which an
// exception must not cross, so a failure (out of memory) costs this key and the event goes on.
bool tap_event(const TapEvent& event, const ListenerHandlers& handlers, bool filtering) noexcept;

// Posts key events to the system as if typed.
class Synthesiser {
 public:
  virtual ~Synthesiser() = default;
  // One key event carrying `flags` (the modifiers held). Throws std::runtime_error on failure.
  virtual void key(int64_t keycode, bool down, uint64_t flags) = 0;
  // What each keycode types in the current layout with Command held, lower case, indexed by keycode;
  // "" for nothing. May be empty when the layout can't be read. Read once per shortcut.
  virtual std::vector<std::string> layout() = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual bool allowed() = 0;         // Input Monitoring granted (CGPreflightListenEventAccess)
  virtual void request_access() = 0;  // ask the user for Input Monitoring (CGRequestListenEventAccess)
  virtual bool trusted() = 0;         // Accessibility trust (AXIsProcessTrusted)
  virtual std::unique_ptr<Listener> make_listener(ListenerHandlers handlers) = 0;
  virtual std::unique_ptr<Synthesiser> make_synthesiser() = 0;
};

class MacKeyboard final : public Keyboard {
 public:
  // `permission_poll`: how often the permission wait asks again whether Input Monitoring was granted.
  explicit MacKeyboard(std::unique_ptr<System> system,
                       std::chrono::milliseconds permission_poll = std::chrono::seconds(1));
  ~MacKeyboard() override;

  // Starts delivery, then listens at once when Input Monitoring is granted; otherwise asks for it and
  // starts listening from the permission-wait thread once it is granted.
  void hook(Callback callback) override;
  // Holds the keys that COMBO gives for the modifiers ("ctrl" is Command), taps the key, releases the
  // modifiers also when the tap fails. Throws std::invalid_argument for another modifier.
  // Main thread only.
  void send(const std::string& combo) override;
  bool is_pressed(const std::string& name) override;
  void key_to_scan_codes(const std::string& name) override;
  // Stores the new key sets; replaces the listener only when a filter becomes needed or stops being
  // needed. Any thread.
  void combo(const std::string& hotkey) override;
  bool allowed() override;

 private:
  bool trusted();
  void on_key(const TapKey& key, bool down);
  bool keep(bool key_event, int64_t keycode);
  void listen_locked();  // needs listen_mutex_
  void wait_for_permission();

  const std::unique_ptr<System> system_;
  const std::chrono::milliseconds permission_poll_;

  // The filter reads these on the listener's thread for every event, while combo() replaces the sets
  // from the main or the delivery thread and is_pressed() reads from the main thread.
  std::mutex sets_mutex_;
  TalkKeySets sets_;                // guarded by sets_mutex_
  std::set<std::string> pressed_;  // guarded by sets_mutex_

  // One start_listening at a time, and no change of the sets between deciding on a restart and making it.
  std::mutex listen_mutex_;
  std::unique_ptr<Listener> listener_;  // guarded by listen_mutex_

  KeyDelivery events_;
  std::unique_ptr<Synthesiser> out_;  // made at the first send, main thread only

  std::mutex permission_mutex_;
  std::condition_variable permission_stop_;
  bool stopping_ = false;  // guarded by permission_mutex_
  std::thread permission_wait_;
};

}  // namespace quibbet::mac
