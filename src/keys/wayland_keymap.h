// The keymap of a Wayland seat, shared by the backends that send keys into a Wayland session
// (wayland_keymap_x11.cpp): sway's virtual keyboard uploads a copy of it, KWin's fake input sends
// the key codes it assigns.
#pragma once

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keyboard.h"

namespace quibbet {

// xkb key codes are the kernel's (evdev's) plus 8.
constexpr uint32_t EVDEV_OFFSET = 8;

// WAYLAND_DISPLAY, or the name libwayland uses without it, for messages.
std::string wayland_display_name();

class SeatKeymap {
 public:
  // Reads the keymap of `seat` (round trips on `display`, which must have nothing else pending
  // for the caller); xkbcommon's default keymap (which follows XKB_DEFAULT_LAYOUT and friends) where
  // the seat has no keyboard yet. Throws std::runtime_error when neither can be made.
  SeatKeymap(wl_display* display, wl_seat* seat);
  ~SeatKeymap();
  SeatKeymap(const SeatKeymap&) = delete;
  SeatKeymap& operator=(const SeatKeymap&) = delete;

  xkb_keymap* keymap() const { return keymap_; }

  // The xkb key code of each part of a "+"-joined combination: the key that types the part's symbol
  // without modifiers in the first layout, as the X11 backend looks keys up. Every part is looked up
  // before the caller presses any, so a bad part never leaves a modifier held. Throws InvalidKeyName
  // for a name no key has, std::runtime_error where no key of the layout types it.
  std::vector<xkb_keycode_t> codes_of(std::string_view combo) const;

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

// Presses a chord's keys as a Wayland backend sends them: the modifiers (every code but the last) in
// order, a tap of the last, the modifiers released in reverse; `move` sends one key down or up.
void play_chord(const std::vector<xkb_keycode_t>& codes, const std::function<void(xkb_keycode_t, bool down)>& move);

// What the Wayland backends share: they hear only the keys the compositor reports for them (the
// talk key's bindings or shortcuts), and name keys as the X11 backend does.
class WaylandKeyboard : public Keyboard {
 public:
  // A Wayland client sees no keys but those the compositor reports for it: none is known to be down.
  bool is_pressed(const std::string&) override { return false; }
  void key_to_scan_codes(const std::string& name) override;
};

}  // namespace quibbet
