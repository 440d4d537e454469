// Hearing the talk key under KWin (talk_key_kwin_x11.cpp). A Wayland client cannot hear keys meant
// for other clients, so the talk key becomes global shortcuts of kglobalaccel (which KWin hosts),
// registered over the session bus at start and removed when this object goes away:
//
//   action "talk"     the talk key                  (kglobalaccel component "quibbet-PID-N")
//   action "command"  the talk key with Shift       (a spoken command; none when Shift is in the key)
//   action "escape"   Escape, only while the engine records, so that it reaches applications otherwise
//
// A second bus connection hears the component's globalShortcutPressed and globalShortcutReleased
// signals; each becomes the key events that the X11 backend would have delivered. KWin swallows a
// key that runs a shortcut, so the focused application never sees the talk key. What kglobalaccel
// cannot tell: left from right (a shortcut names Ctrl, not Right Ctrl: "right ctrl" is heard on
// either Ctrl key), and which modifiers are down (is_pressed).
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

// One talk key as kglobalaccel's keys: a Qt key code with its modifier bits, as kglobalaccel's
// setShortcut takes them.
struct KWinShortcut {
  int keys = 0;
  bool shift = false;  // this shortcut is the talk key with Shift added (a spoken command)
  bool operator==(const KWinShortcut&) const = default;
};

// The shortcuts that hear a "+"-joined talk key: the key itself and, unless Shift is part of it,
// the key with Shift. Its last part is the key; the others must be modifiers (Ctrl, Alt, Shift,
// Windows keys). Empty for a talk key kglobalaccel cannot hold; `why` then says why. Defined in
// talk_key_kwin_x11.cpp (key symbols come from xkbcommon).
std::vector<KWinShortcut> kwin_shortcuts(std::string_view hotkey, std::string* why);

class KWinTalkKey {
 public:
  using Push = std::function<void(KeyEvent)>;

  KWinTalkKey() = default;
  ~KWinTalkKey();  // removes the shortcuts and stops the listener
  KWinTalkKey(const KWinTalkKey&) = delete;
  KWinTalkKey& operator=(const KWinTalkKey&) = delete;

  // Registers `hotkey` ("" registers nothing yet) and starts hearing it: `push` gets every key
  // event, on this object's thread. Throws std::runtime_error when kglobalaccel can't be reached.
  void start(Push push, const std::string& hotkey);
  // Replaces the shortcuts with those of a new talk key. Any thread; before start() only remembered.
  void change(const std::string& hotkey);
  // Escape's shortcut in force (true) or given back to applications (false). Any thread.
  void listen_for_escape(bool on);

 private:
  bool set_shortcut(const char* action, const std::vector<int>& keys);  // with mutex_ held
  void register_talk_key();                                               // with mutex_ held
  void listen();
  void on_signal(sd_bus_message* message);

  std::mutex mutex_;
  // Guarded by mutex_.
  sd_bus* commands_ = nullptr;
  std::string hotkey_;
  std::vector<std::string> actions_;  // the actions registered, to remove them
  bool escape_ = false;
  bool started_ = false;

  std::string component_;  // "quibbet-PID-N": this object's shortcuts among any others
  // The listener thread's own.
  sd_bus* events_ = nullptr;
  std::optional<BoundTalkKeyEvents> keys_;
  std::thread listener_;
  int wake_[2] = {-1, -1};  // written by the destructor to stop the listener
};

}  // namespace quibbet
