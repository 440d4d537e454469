// The icon in Windows' notification area (Shell_NotifyIcon), and the balloons that stand for the
// Linux shell's desktop notifications. Included only by the Windows sources.
//
// A thread of this object owns a hidden top-level window (a message-only window would not hear the
// "TaskbarCreated" broadcast) that holds the icon, receives its callback messages and runs its menu:
// TrackPopupMenu is modal, and on this thread the shell goes on pasting while the menu is open.
// The icon is added again whenever Explorer starts anew, and tried again at the next change of the
// view while no notification area took it. Its pictures are drawn in code, one per TrayState; the
// tooltip is "Quibbet" over the view's tooltip, cut to the 127 characters Windows shows. A right or
// left click (or the menu key) on the icon opens the menu of tray_menu(); the entry chosen is mapped
// through the menu that was shown and reported through take_actions() and `wake`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace quibbet::shell {

class WinTray final : public Tray {
 public:
  // `wake` is called (on the icon's thread) when a choice waits for take_actions(). Throws
  // std::runtime_error when the window cannot be made.
  explicit WinTray(std::function<void()> wake);
  // Takes the icon away (closing a menu that is open) and ends the thread.
  ~WinTray() override;
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  void show(const TrayView& view) override;
  std::vector<TrayAction> take_actions() override;

  // A balloon from the icon: `summary` as its title, `body` as its text (cut to what Windows shows).
  // Windows shows one at a time, a newer one in place of the older. Dropped while no notification
  // area holds the icon. Never waits.
  void notify(const std::string& summary, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
