// The key events that a talk key bound in a compositor stands for (sway's bindings, KWin's global
// shortcuts). The compositor reports only that its binding was pressed or released; the engine's
// talk-key machine wants the keys, as the X11 backend delivers them: Shift (for a spoken command),
// then the talk key's keys down; up in reverse. Portable: no compositor here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keyboard.h"

namespace quibbet {

class BoundTalkKeyEvents {
 public:
  using Push = std::function<void(KeyEvent)>;

  explicit BoundTalkKeyEvents(Push push) : push_(std::move(push)) {}

  // The binding of `hotkey` ("right ctrl", "ctrl+f9"), with Shift added when `shift`, was pressed.
  // A compositor may never report the release (sway, when another key is pressed during the hold):
  // a press while the keys are still held lets go of them first.
  void down(std::string_view hotkey, bool shift);
  // The binding was released: every key delivered down goes up. Nothing when none is held.
  void up();
  // Escape's binding ran: Escape down and up.
  void escape();

 private:
  Push push_;
  std::vector<std::string> held_;  // the talk key's keys delivered down and not yet up
  bool held_shift_ = false;
};

}  // namespace quibbet
