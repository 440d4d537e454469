// A private headless KWin for tests of the KDE backends.
//
//   auto why = KWinServer::unavailable();            // a reason to skip, where KWin cannot run
//   KWinServer kwin({KWinServer::this_program()});   // sets WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the bus, ...
//   WaylandTextWindow window("Notes");               // sway/sway_harness.h: works under KWin too
//
// KWin gives fake input and plasma window management only to programs that a desktop entry on
// XDG_DATA_DIRS names by absolute path with the grant X-KDE-Wayland-Interfaces: the server writes
// one such entry per granted program into a data folder of its own. It runs in a runtime folder of
// its own with a session bus of its own (kglobalaccel lives in KWin and speaks there), and reads
// and writes its configuration and caches only inside that folder. Debian's kwin_wayland carries a
// file capability that a container may not grant ("Operation not permitted"): a copy without it,
// under the same name, is what runs. Everything started here is stopped by process id when the
// object goes away; children also die with the thread that started them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process/environment.h"

namespace quibbet::testing {

class KWinServer {
 public:
  // Why KWin cannot run on this machine (not installed, no session bus daemon), or none.
  static std::optional<std::string> unavailable();
  // The absolute path of the running program (the test binary), to grant it the interfaces.
  static std::string this_program();

  // `granted`: absolute paths of the programs KWin gives fake input and window management. Returns
  // once KWin serves Wayland clients; throws std::runtime_error otherwise.
  explicit KWinServer(const std::vector<std::string>& granted);
  ~KWinServer();
  KWinServer(const KWinServer&) = delete;
  KWinServer& operator=(const KWinServer&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }

 private:
  void teardown();  // stops KWin and the bus, puts the environment back, removes the folder

  std::string runtime_dir_;
  pid_t bus_ = -1;
  pid_t kwin_ = -1;
  EnvironmentChange environment_;
};

}  // namespace quibbet::testing
