// Linux: NVIDIA libraries come from the system's loader path, so there is nothing to add.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"
#include "audio/vulkan_probe.h"
#include "text/utf8.h"

extern char** environ;

namespace quibbet {

void add_cuda_dlls() {}

std::string gpu_device_text(std::string_view backend) {
  return ascii_lower(backend);  // "cuda" for NVIDIA; other back-ends (e.g. "vulkan") by their own name
}

bool report_gpu_fallback() { return true; }

std::filesystem::path ggml_module_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::string ggml_module_file(std::string_view name) { return "libggml-" + std::string(name) + ".so"; }

// ggml passes the bytes to dlopen as they are.
std::string ggml_module_load_name(const std::filesystem::path& file) { return file.string(); }

namespace {

// A Vulkan check running in its child process: the process and the read end of its output.
struct Probe {
  pid_t pid = -1;
  int out = -1;
};

// The check that start_vulkan_check began and vulkan_unusable has not collected yet.
std::mutex _pending_mu;
std::optional<Probe> _pending;

bool _devices_named() {
  // Devices named by the user are ggml's to take, whatever their type (the tests' software device).
  const char* named = std::getenv("GGML_VK_VISIBLE_DEVICES");
  return named && *named;
}

// Starts quibbet-vulkan-probe with its output on a pipe; nothing when it cannot run (not beside the
// program, or no pipe or process to be had), and then the check is made in this process.
std::optional<Probe> _spawn_probe() {
  const std::string probe = (ggml_module_folder() / "quibbet-vulkan-probe").string();
  if (::access(probe.c_str(), X_OK) != 0) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  return Probe{pid, out[0]};
}

// The probe's answer, once it has ended.
std::string _collect(const Probe& probe) {
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(probe.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(probe.out);
  int status = 0;
  while (::waitpid(probe.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A driver that brings down the probe would bring down the engine in the same way.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return WIFSIGNALED(status) ? "the Vulkan check crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                               : "the Vulkan check failed";
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

}  // namespace

void start_vulkan_check() {
  if (_devices_named()) return;
  std::lock_guard<std::mutex> lock(_pending_mu);
  if (!_pending) _pending = _spawn_probe();
}

std::string vulkan_unusable() {
  std::optional<Probe> probe;
  {
    std::lock_guard<std::mutex> lock(_pending_mu);
    probe.swap(_pending);
  }
  if (_devices_named()) {
    if (probe) _collect(*probe);  // not needed after all, but not left behind either
    return {};
  }
  if (!probe) probe = _spawn_probe();
  if (!probe) return vulkan_unusable_here();  // costs memory, still right
  return _collect(*probe);
}

}  // namespace quibbet
