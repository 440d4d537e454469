/*
 * Turns a compositor binding into key events: a press first releases any earlier hold, then pushes
 * Shift and each lower-cased hotkey part, and a release undoes them in reverse, Shift last.
 */
#include "keys/bound_talk_key.h"

#include "text/utf8.h"

namespace quibbet {

void BoundTalkKeyEvents::down(std::string_view hotkey, bool shift) {
  up();
  if (shift) push_({"shift", true});
  held_shift_ = shift;
  for (auto part : split(hotkey, '+')) {
    held_.push_back(ascii_lower(part));
    push_({held_.back(), true});
  }
}

void BoundTalkKeyEvents::up() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) push_({*it, false});
  if (held_shift_) push_({"shift", false});
  held_.clear();
  held_shift_ = false;
}

void BoundTalkKeyEvents::escape() {
  push_({"esc", true});
  push_({"esc", false});
}

}  // namespace quibbet
