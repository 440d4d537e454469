// Hearing the talk key under sway (talk_key_sway_x11.cpp). A Wayland client cannot hear keys meant
// for other clients, so the talk key becomes sway key bindings, added at start through sway's IPC
// and removed when the talk key changes or this object goes away:
//
//   bindsym --no-repeat KEYS nop quibbet-talk-PID-N down 0      (and Shift+KEYS ... down 1)
//   bindsym --release   KEYS nop quibbet-talk-PID-N up 0        (and Shift+KEYS ... up 1)
//
// A second IPC connection subscribed to binding events hears them run; each becomes the key events
// that the X11 backend would have delivered (Shift, then the talk key's keys down; up in reverse).
// sway runs a binding instead of passing its key on, so the focused application never sees the talk
// key. What bindings cannot tell: a key pressed while the talk key is held (the release binding
// then never runs; the next press delivers the missing release first), and which modifiers are down
// (is_pressed). Escape is bound only while the engine records, so that it is heard then and reaches
// applications otherwise.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keys/bound_talk_key.h"
#include "keys/keyboard.h"
#include "keys/sway_ipc.h"

namespace quibbet {

class SwayTalkKey {
 public:
  using Push = std::function<void(KeyEvent)>;

  SwayTalkKey() = default;
  ~SwayTalkKey();  // removes the bindings and stops the listener
  SwayTalkKey(const SwayTalkKey&) = delete;
  SwayTalkKey& operator=(const SwayTalkKey&) = delete;

  // Binds `hotkey` ("" binds nothing yet) and starts hearing it: `push` gets every key event, on
  // this object's thread. Throws std::runtime_error when sway's IPC can't be reached.
  void start(Push push, const std::string& hotkey);
  // Replaces the bindings with those of a new talk key. Any thread; before start() only remembered.
  void change(const std::string& hotkey);
  // Escape bound (true) or given back to applications (false). Any thread.
  void listen_for_escape(bool on);

 private:
  bool run_sway_command(const std::string& command);  // with mutex_ held; false when sway refused it
  void add_bindings();                               // with mutex_ held
  void remove_bindings();                             // with mutex_ held
  void start_listening();
  void on_key(const std::string& payload);

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<SwayIpc> commands_;
  std::string hotkey_;
  std::vector<std::string> bound_;  // "FLAGS KEYS" of every binding in force, to unbind them
  bool escape_ = false;             // the Escape binding is in force
  bool started_ = false;

  // The listener thread's own.
  std::optional<SwayIpc> events_;
  std::optional<BoundTalkKeyEvents> keys_;
  std::thread listener_;
  int wake_[2] = {-1, -1};  // written by the destructor to stop the listener
  std::string mark_;        // "quibbet-talk-PID-N": this object's bindings among any others
};

}  // namespace quibbet
