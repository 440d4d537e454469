#include "shell/desktop_actions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "shell/desktop_entries.h"
#include "shell/desktop_entry.h"
#include "shell/settings_file.h"

extern char** environ;

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// $XDG_CONFIG_HOME/autostart/quibbet.desktop (else ~/.config/autostart/), where scripts/autostart.sh
// writes it and where the package's users copy theirs.
fs::path autostart_entry() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return fs::path(config) / "autostart" / "quibbet.desktop";
  }
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) / ".config" / "autostart" / "quibbet.desktop" : fs::path();
}

fs::path grant_entry() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return fs::path(data) / "applications" / "quibbet-engine.desktop";
  }
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) / ".local" / "share" / "applications" / "quibbet-engine.desktop"
                       : fs::path();
}

// Writes `text` as `file` through a temporary file beside it. The problem, when it cannot.
std::optional<std::string> write_entry(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return "cannot write " + file.string() + " (" + ec.message() + ")";
  fs::path temporary = file;
  temporary += ".new-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return "cannot write " + file.string();
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(temporary, ec);
    return "cannot write " + file.string() + " (" + reason + ")";
  }
  return std::nullopt;
}

}  // namespace

bool starts_at_login() {
  const fs::path entry = autostart_entry();
  std::error_code ec;
  return !entry.empty() && fs::exists(entry, ec);
}

std::optional<std::string> set_start_at_login(bool on) {
  const fs::path entry = autostart_entry();
  if (entry.empty()) return "neither XDG_CONFIG_HOME nor HOME is set: nowhere to keep the autostart entry";
  std::error_code ec;
  if (!on) {
    fs::remove(entry, ec);
    if (ec) return "cannot remove " + entry.string() + " (" + ec.message() + ")";
    return std::nullopt;
  }
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot tell where this program is (" + ec.message() + ")";
  const std::optional<std::string> exec = exec_value(program.string());
  if (!exec) {
    return "the program's path " + program.string() + " holds a control character or \"%\": move it elsewhere";
  }
  if (auto failed = write_entry(entry, with_exec(AUTOSTART_ENTRY, *exec))) return failed;
  // KDE's KWin gives fake input and the window list only to a program that a desktop entry among the
  // applications names by absolute path: the engine beside the shell, which sends the keys.
  const fs::path engine = program.parent_path() / "quibbet-engine";
  const fs::path grant = grant_entry();
  if (!grant.empty() && access(engine.c_str(), X_OK) == 0) {
    if (auto engine_exec = exec_value(engine.string())) {
      if (auto failed = write_entry(grant, with_exec(ENGINE_GRANT_ENTRY, *engine_exec))) return failed;
    }
  }
  return std::nullopt;
}

std::optional<std::string> open_file(const fs::path& file) {
  // The path is one argument of its own: no shell sees it. Nothing is read from xdg-open's standard
  // input and its chatter stays out of the status line.
  std::string name = file.string();
  char program[] = "xdg-open";
  char* argv[] = {program, name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return "cannot start xdg-open for " + name + " (" + std::string(std::strerror(r)) + ")";
  // xdg-open ends when the editor has started (or at once); nobody else waits for it.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return std::nullopt;
}

}  // namespace quibbet::shell
