// The stand-in global shortcuts portal (shortcuts_portal.py) on the session bus of
// DBUS_SESSION_BUS_ADDRESS, for tests of the talk key heard through the portal:
//
//   ShortcutsPortal portal;                          // returns once it owns the portal's name
//   auto bound = portal.wait_call("BindShortcuts");  // what the code under test asked for
//   portal.send("activate", "talk");                 // the talk shortcut goes down
//
// The process is stopped when the object goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/engine_process.h"

namespace quibbet::testing {

class ShortcutsPortal {
 public:
  // `refuse`: the Response code BindShortcuts gets (0 binds; 1 cancelled, 2 failed). Throws
  // std::runtime_error when the stand-in cannot start.
  explicit ShortcutsPortal(int refuse = 0);

  // The next call named `method` that the portal got after the one this returned last; none at the
  // deadline.
  std::optional<OJson> wait_call(const std::string& method, double seconds = 20);
  // "activate", "deactivate" or "stray" (Activated for a session nobody made) of shortcut `id`;
  // returns once the signal is on the bus.
  void send(const std::string& what, const std::string& id);

 private:
  std::unique_ptr<ChildProcess> process_;
  size_t next_ = 0;  // the first output line wait_call() has not looked at
};

}  // namespace quibbet::testing
