// The settings file on Linux (and other POSIX systems): its place under XDG_CONFIG_HOME, and a read
// that never blocks on what the path names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/settings_file.h"

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

fs::path settings_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "quibbet" / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "quibbet" / "settings.json";
  return {};
}

SettingsRead read_settings(const fs::path& path) {
  const std::string name = path_text(path);
  const auto cannot = [&](int error) { return SettingsRead{std::nullopt, name + ": cannot be read (" + std::strerror(error) + ")"}; };
  const auto too_large = [&] {
    return SettingsRead{std::nullopt, name + ": larger than " + std::to_string(MAX_SETTINGS_BYTES >> 20) +
                                          " MiB, which is far more than settings take; nothing was read"};
  };
  // The type first, so that opening never waits for a writer (a FIFO) or reads without end (a device).
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return cannot(errno);
  if (!S_ISREG(info.st_mode)) return {std::nullopt, name + ": " + file_kind(info.st_mode) + ", not a settings file"};
  if (static_cast<unsigned long long>(info.st_size) > MAX_SETTINGS_BYTES) return too_large();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  // It may have been replaced between the look and the open.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {std::nullopt, name + ": " + file_kind(info.st_mode) + ", not a settings file"};
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return cannot(error);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MAX_SETTINGS_BYTES) {  // grew since the look
      close(fd);
      return too_large();
    }
  }
  close(fd);
  return parse_settings(text, name);
}

std::string path_text(const fs::path& path) { return path.string(); }

int this_process_id() { return static_cast<int>(getpid()); }

}  // namespace quibbet::shell
