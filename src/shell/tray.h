// The shell's icon in the desktop's notification area: a picture and a tooltip that follow the
// engine's state, and a menu (the microphone, the AI tier, start at login, open settings, quit).
// The shared code decides what the icon shows (a TrayView) and what a chosen entry does (a
// TrayAction); the platform's part only draws the view and reports the choices. Linux serves it as a
// StatusNotifierItem on the session bus (tray_x11.cpp), Windows through Shell_NotifyIcon (tray_win.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quibbet::shell {

enum class TrayState { loading, ready, recording, transcribing, error };

// Everything the icon shows. Compared whole: the platform part is told only of changes.
struct TrayView {
  TrayState state = TrayState::loading;
  std::string tooltip;            // one line: what the terminal's status line says, or the error
  std::vector<std::string> mics;  // the microphones the engine reports, by name
  std::string mic;                // the one recordings use
  std::string ai;                 // the AI tier of the settings: "off", "light" or "full"
  bool start_at_login = false;
  bool operator==(const TrayView&) const = default;
};

// What a person chose in the menu.
struct TrayAction {
  enum class Kind { mic, ai, start_at_login, open_settings, quit };
  Kind kind = Kind::quit;
  std::string value;  // mic: the microphone's name; ai: the tier
  bool on = false;    // start_at_login: whether Quibbet should start at login
  bool operator==(const TrayAction&) const = default;
};

// One entry of the menu, as every platform shows it: the menu is a tree under the entry with id 0.
struct TrayMenuItem {
  enum class Toggle { none, check, radio };
  int id = 0;
  std::string label;  // plain text (a platform escapes its own mnemonic marks)
  bool separator = false;
  bool enabled = true;
  Toggle toggle = Toggle::none;
  bool checked = false;
  std::vector<int> children;  // ids; an entry with children opens a submenu
  bool has_action = false;
  TrayAction action;  // what choosing the entry does, when has_action
};

// The menu for a view. Ids are stable for the fixed entries; a microphone's id is its place in the
// list, so the platform part must map a chosen id through the menu it last showed.
std::vector<TrayMenuItem> tray_menu(const TrayView& view);

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows `view`. Never waits for the desktop. Called on the shell's thread.
  virtual void show(const TrayView& view) = 0;
  // The choices made since the last call, oldest first. Called on the shell's thread.
  virtual std::vector<TrayAction> take_actions() = 0;
};

// The platform's icon. `wake` is called (from any thread) when a choice waits for take_actions().
// Where the desktop has no notification area the icon waits for one to appear and the shell works as
// without it.
std::unique_ptr<Tray> open_tray(std::function<void()> wake);

}  // namespace quibbet::shell
