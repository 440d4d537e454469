// Keyboard backend: hears every key anywhere on the desktop and types shortcuts.
//
// One implementation per platform (keyboard_x11.cpp, keyboard_win.cpp, keyboard_mac.mm); CMake compiles
// exactly one of them, which defines Keyboard::Default(). Platform code only reports key events; the
// engine decides what they mean.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quibbet {

struct KeyEvent {
  // Lower-case key name ("right ctrl", "a", "f5"), or none for a key the backend cannot name.
  std::optional<std::string> name;
  bool down = false;  // event_type "down" (true) or "up" (false)
};

// The only failure of key_to_scan_codes: the name is not a key this backend knows.
class InvalidKeyName : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Keyboard {
 public:
  using Callback = std::function<void(const KeyEvent&)>;

  virtual ~Keyboard() = default;

  // Delivers every key down and up to `callback`, one event at a time and in the order the keys
  // moved, on a thread of the backend's own, until exit. The keys that send() types are not
  // delivered (keys other programs type are). Called once. Throws std::runtime_error when
  // the keyboard cannot be hooked (for example, no display).
  virtual void hook(Callback callback) = 0;

  // Presses the modifiers of a "+"-joined combination in order, taps its last key, releases the
  // modifiers in reverse. Safe to call from any thread while the hook delivers. Throws on failure.
  virtual void send(const std::string& combo) = 0;

  // True while a key of that name, left or right, is down ("ctrl", "alt", "shift").
  virtual bool is_pressed(const std::string& name) = 0;

  // Validator only: throws InvalidKeyName for a name the backend doesn't know.
  virtual void key_to_scan_codes(const std::string& name) = 0;

  // The talk key, at start and whenever it changes (the macOS and sway backends act on it).
  virtual void combo(const std::string& hotkey) { (void)hotkey; }

  // The engine opened (true) or closed (false) the microphone for a recording. A backend that hears
  // only the keys it binds (sway) listens for Escape meanwhile. Called with the engine's state lock
  // held: quick, and never calls back into the engine.
  virtual void recording(bool on) { (void)on; }

  // Why the next key combination can't be captured as the talk key on this desktop (sway hears only
  // keys bound in advance), or none where capture works.
  virtual std::optional<std::string> capture_unavailable() { return std::nullopt; }

  // Whether the system lets us listen to keys (only macOS can say no).
  virtual bool allowed() { return true; }

  // The platform's backend. Defined once per platform file.
  static std::unique_ptr<Keyboard> Default();
};

}  // namespace quibbet
