#include "kwin/kwin_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process/child.h"

namespace quibbet::testing {

namespace {

using child::Clock;
using namespace std::chrono_literals;

constexpr const char* KWIN = "/usr/bin/kwin_wayland";
constexpr const char* SOCKET = "wayland-quibbet";
const char* const GRANTED_INTERFACES = "org_kde_kwin_fake_input,org_kde_plasma_window_management";

// A desktop entry's Exec value for one program path: quoted, with the characters the Desktop Entry
// rules escape inside quotes, so a path with spaces still names the program.
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::optional<std::string> KWinServer::unavailable() {
  if (!std::filesystem::exists(KWIN)) return std::string(KWIN) + " is not installed (scripts/setup.sh installs it)";
  for (const char* program : {"dbus-daemon", "wayland-info", "wl-copy", "wl-paste"}) {
    if (!child::in_path(program)) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

std::string KWinServer::this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

KWinServer::KWinServer(const std::vector<std::string>& granted) {
  char folder[] = "/tmp/quibbet-kwin.XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  runtime_dir_ = folder;
  const std::string dir = runtime_dir_;
  try {
    for (const char* sub : {"/bin", "/share/applications", "/config", "/cache", "/data"}) {
      std::filesystem::create_directories(dir + sub);
    }
    // The copy loses the file capability; KWin looks itself up by this name.
    std::filesystem::copy_file(KWIN, dir + "/bin/kwin_wayland");
    int n = 0;
    for (const auto& program : granted) {
      std::ofstream entry(dir + "/share/applications/quibbet-granted-" + std::to_string(n++) + ".desktop");
      entry << "[Desktop Entry]\nType=Application\nName=Granted\nNoDisplay=true\nExec=" << exec_value(program)
            << "\nX-KDE-Wayland-Interfaces=" << GRANTED_INTERFACES << "\n";
    }
  } catch (const std::exception& e) {
    std::filesystem::remove_all(runtime_dir_);
    throw std::runtime_error(std::string("cannot prepare KWin's folder: ") + e.what());
  }

  // Everything KWin and its clients read from the environment: this process's clients (the code
  // under test, text windows) see the same.
  environment_.set("XDG_RUNTIME_DIR", dir);
  environment_.set("XDG_CONFIG_HOME", dir + "/config");
  environment_.set("XDG_CACHE_HOME", dir + "/cache");
  environment_.set("XDG_DATA_HOME", dir + "/data");
  environment_.set("XDG_DATA_DIRS", dir + "/share:/usr/local/share:/usr/share");
  environment_.set("XDG_CURRENT_DESKTOP", "KDE");
  environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus");
  environment_.set("SWAYSOCK", std::nullopt);
  environment_.set("WAYLAND_DISPLAY", std::nullopt);

  const auto deadline = Clock::now() + 30s;
  bus_ = child::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir + "/bus"});
  while (Clock::now() < deadline && !std::filesystem::exists(dir + "/bus")) std::this_thread::sleep_for(10ms);
  kwin_ = child::spawn({"env", "-u", "DISPLAY", "KWIN_COMPOSE=Q", dir + "/bin/kwin_wayland",
                        "--virtual", "--socket", SOCKET, "--no-lockscreen", "--width", "1280", "--height", "720"});
  environment_.set("WAYLAND_DISPLAY", SOCKET);
  // The socket exists before KWin serves it: wait until a client gets its globals.
  while (Clock::now() < deadline) {
    if (child::wait_exit(kwin_, 0ms)) {
      kwin_ = -1;
      break;
    }
    if (std::filesystem::exists(dir + "/" + SOCKET)) {
      try {
        if (child::run({"wayland-info"}, 5s).find("wl_seat") != std::string::npos) return;
      } catch (const std::runtime_error&) {
        // Not serving yet.
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  teardown();
  throw std::runtime_error("KWin did not start headless");
}

KWinServer::~KWinServer() { teardown(); }

void KWinServer::teardown() {
  child::stop(kwin_);
  child::stop(bus_);
  environment_.restore();
  if (!runtime_dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(runtime_dir_, error);
    runtime_dir_.clear();
  }
}

}  // namespace quibbet::testing
