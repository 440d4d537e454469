// Hearing the talk key through the desktop's global shortcuts portal (talk_key_portal_x11.cpp):
// org.freedesktop.portal.GlobalShortcuts on the session bus, which GNOME (48 and later) and KDE offer
// to programs that cannot hear keys meant for other clients. The talk key becomes two shortcuts of a
// portal session made at start:
//
//   id "talk"     the talk key                  (preferred trigger: the settings' talk key)
//   id "command"  the talk key with Shift       (a spoken command; none when Shift is in the key)
//
// The portal's Activated and Deactivated signals become the key events that the X11 backend would
// have delivered (Shift, then the talk key's keys down; up in reverse). The trigger is only the
// program's wish: the desktop may show it to the person for approval, and the person may change it
// in the desktop's settings; whatever key the desktop then hears for "talk" is the talk key.
//
// What the portal cannot do: a session binds its shortcuts once, so a shortcut cannot come and go
// while a recording runs; Escape is therefore not bound (bound for good it would be taken from every
// application), and a recording ends with the next press of the talk key. A new talk key in the
// settings makes a new session (the desktop may ask the person again). Which modifiers are down is
// not told (is_pressed).
//
// Binding may wait on the person (a desktop's dialog), so it runs on this object's thread; start()
// does not wait for it. What came of it is said through `say`, once per binding.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keys/bound_talk_key.h"
#include "keys/keyboard.h"

namespace quibbet {

// One shortcut the portal is asked to bind.
struct PortalShortcut {
  std::string id;           // "talk" or "command"
  std::string description;  // shown by the desktop next to the trigger
  std::string trigger;      // the preferred trigger, in the shortcuts syntax: "CTRL+SHIFT+F9"
  bool operator==(const PortalShortcut&) const = default;
};

// The shortcuts that hear a "+"-joined talk key ("right ctrl", "ctrl+f9"): "talk" and, unless Shift
// is part of it, "command" with SHIFT added. Modifiers are CTRL, ALT, SHIFT and LOGO; the key is its
// key symbol's name ("Control_R", "F13"). Its last part is the key; the others must be modifiers.
// Empty for a talk key the portal cannot be asked for; `why` then says why.
std::vector<PortalShortcut> portal_shortcuts(std::string_view hotkey, std::string* why);

class PortalTalkKey {
 public:
  using Push = std::function<void(KeyEvent)>;
  // One sentence for the person: which way the talk key is heard, or why not through the portal.
  using Say = std::function<void(const std::string&)>;

  PortalTalkKey() = default;
  ~PortalTalkKey();  // closes the session and stops the thread
  PortalTalkKey(const PortalTalkKey&) = delete;
  PortalTalkKey& operator=(const PortalTalkKey&) = delete;

  // Whether the session bus has a portal that offers global shortcuts; `why` says why not. Asks the
  // portal (which the bus may have to start first), so it may take a few seconds.
  static bool offered(std::string* why);

  // Binds `hotkey` ("" binds nothing until change()) on this object's thread and hears it: `push`
  // gets every key event there. Returns at once; `say` tells, later and on that thread, whether the
  // portal bound the shortcuts, or why not followed by `otherwise` (what the talk key is then).
  // Throws std::runtime_error without a session bus.
  void start(Push push, Say say, const std::string& hotkey, const std::string& otherwise);
  // A new talk key: a new session with its shortcuts. Any thread; before start() only remembered.
  void change(const std::string& hotkey);
  // Whether the portal's shortcuts are in force now.
  bool bound();

  // The D-Bus signal and reply handlers (sd-bus callbacks).
  void on_response(sd_bus_message* message);
  void on_shortcut(sd_bus_message* message);

 private:
  void run();
  // Makes a session and binds the talk key's shortcuts; false when the portal is absent, refused, or
  // the object is going away (nothing more to do).
  bool bind(const std::string& hotkey);
  void close_session();
  // Calls a portal method whose answer comes as a Request's Response signal, and waits for it; the
  // response code (0 granted, 1 cancelled by the person, 2 failed), or none when the call itself
  // failed (`why` says why) or the object is going away (`why` is "stopped"). `append` adds the
  // arguments before the options; a `session_token` names the session that CreateSession makes.
  std::optional<uint32_t> request(const char* method, const std::function<int(sd_bus_message*)>& append,
                                  const std::string& session_token, std::string* why);
  // Waits on the bus and the wake pipe; false once the object is going away or the bus is gone.
  bool wait_once();

  std::mutex mutex_;
  // Guarded by mutex_.
  std::string hotkey_;
  bool changed_ = false;
  bool bound_ = false;
  std::string session_;  // the session's object path; empty: none

  // The thread's own.
  sd_bus* bus_ = nullptr;
  std::string sender_;  // this connection's unique name as a path element ("1_42")
  std::string waiting_for_;  // the Request path whose Response is awaited
  std::optional<uint32_t> response_;
  std::vector<std::string> bound_ids_;  // ids the portal answered BindShortcuts with
  std::string triggers_;                // the triggers it describes, for the person
  std::string bound_hotkey_;            // the talk key the shortcuts stand for
  Say say_;
  std::string otherwise_;
  std::optional<BoundTalkKeyEvents> keys_;
  std::thread thread_;
  int wake_[2] = {-1, -1};  // a byte: the talk key changed; closed write end: stop
};

}  // namespace quibbet
