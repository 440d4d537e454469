// Linux: NVIDIA libraries come from the system's loader path, so there is nothing to add.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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
std::mutex pending_mu;
std::optional<Probe> pending;

bool devices_named() {
  // Devices named by the user are ggml's to take, whatever their type (the tests' software device).
  const char* named = std::getenv("GGML_VK_VISIBLE_DEVICES");
  return named && *named;
}

// Starts quibbet-vulkan-probe with its output on a pipe; nothing when it cannot run (not beside the
// program, or no pipe or process to be had), and then the check is made in this process.
std::optional<Probe> spawn_probe() {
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

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll (0 once it has passed).
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Ends the probe for good: killed, and reaped when it goes within a second. A process stuck in a
// driver call dies only when that call returns: a thread of its own waits for it then, so that it
// never stays a zombie for the engine's life.
void end_probe(const Probe& probe) {
  ::kill(probe.pid, SIGKILL);
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (true) {
    const pid_t got = ::waitpid(probe.pid, nullptr, WNOHANG);
    if (got == probe.pid || (got < 0 && errno != EINTR)) return;
    if (Clock::now() >= until) break;
    ::poll(nullptr, 0, 10);
  }
  std::thread([pid = probe.pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Whether the watched input has closed with nothing left to read. A hang-up with unread lines is
// not the end yet: those commands are handled once the engine is ready, and the end of the input
// after them ends it then; such an input is watched no further (`watching` cleared).
bool input_closed(const pollfd& input, bool& watching) {
  if (input.revents & (POLLERR | POLLNVAL)) {
    watching = false;  // not something to watch (a closed descriptor, say)
    return false;
  }
  if (!(input.revents & POLLHUP)) return false;
  pollfd unread{input.fd, POLLIN, 0};
  if (::poll(&unread, 1, 0) > 0 && (unread.revents & POLLIN)) {
    watching = false;
    return false;
  }
  return true;
}

// The probe's answer, or VULKAN_CHECK_SILENT when it has not ended within VULKAN_CHECK_SECONDS (then
// it is killed). Ends it at once and runs `input.closed` when the watched input closes meanwhile.
std::string collect(const Probe& probe, const InputWatch& input) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(VULKAN_CHECK_SECONDS));
  bool watching = input.fd >= 0;
  const auto give_up = [&] {
    ::close(probe.out);
    end_probe(probe);
    return std::string(VULKAN_CHECK_SILENT);
  };
  std::string answer;
  char buf[512];
  bool output_open = true;
  int status = 0;
  // Its output ends first, then the process: both within the time.
  while (true) {
    if (!output_open) {
      const pid_t got = ::waitpid(probe.pid, &status, WNOHANG);
      if (got == probe.pid) break;
      if (got < 0 && errno != EINTR) {
        status = 0;
        break;
      }
    }
    if (Clock::now() >= deadline) return give_up();
    // Ignored when negative: the output once it has ended, the input once it is not watched.
    pollfd fds[2] = {{output_open ? probe.out : -1, POLLIN, 0}, {watching ? input.fd : -1, 0, 0}};
    const int ready = ::poll(fds, 2, output_open ? ms_until(deadline) : std::min(ms_until(deadline), 10));
    if (ready < 0 && errno != EINTR) return give_up();
    if (ready <= 0) continue;
    if (watching && input_closed(fds[1], watching)) {
      give_up();
      if (input.closed) input.closed();
      return VULKAN_CHECK_SILENT;
    }
    if (output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(probe.out, buf, sizeof buf);
      if (n > 0)
        answer.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        output_open = false;
    }
  }
  ::close(probe.out);
  // A driver that brings down the probe would bring down the engine in the same way.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return WIFSIGNALED(status) ? "the Vulkan check crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                               : "the Vulkan check failed";
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

}  // namespace

void start_vulkan_check() {
  if (devices_named()) return;
  std::lock_guard<std::mutex> lock(pending_mu);
  if (!pending) pending = spawn_probe();
}

std::string vulkan_unusable(const InputWatch& input) {
  std::optional<Probe> probe;
  {
    std::lock_guard<std::mutex> lock(pending_mu);
    probe.swap(pending);
  }
  if (devices_named()) {
    if (probe) collect(*probe, input);  // not needed after all, but not left behind either
    return {};
  }
  if (!probe) probe = spawn_probe();
  if (!probe) return vulkan_unusable_here();  // costs memory, still right
  return collect(*probe, input);
}

}  // namespace quibbet
