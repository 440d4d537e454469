// Linux: NVIDIA libraries come from the system's loader path, so there is nothing to add.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

std::string vulkan_unusable() {
  // Devices named by the user are ggml's to take, whatever their type (the tests' software device).
  if (const char* named = std::getenv("GGML_VK_VISIBLE_DEVICES"); named && *named) return {};
  const std::string probe = (ggml_module_folder() / "quibbet-vulkan-probe").string();
  if (::access(probe.c_str(), X_OK) != 0) return vulkan_unusable_here();  // costs memory, still right
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return vulkan_unusable_here();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return vulkan_unusable_here();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A driver that brings down the probe would bring down the engine in the same way.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return WIFSIGNALED(status) ? "the Vulkan check crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                               : "the Vulkan check failed";
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

}  // namespace quibbet
