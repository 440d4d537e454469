// Child processes on Linux and macOS: posix_spawn with every inherited descriptor closed, and a wait
// that kills the child when its time runs out.
#include "ai/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace quibbet {
namespace {

RunError start_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return RunError::not_found;
    case EACCES:
    case EPERM: return RunError::permission_denied;
    default: return RunError::os_error;
  }
}

int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// What became of a child we wait for.
enum class Child {
  running,
  ended,  // reaped by us: its status is known
  gone,   // reaped by the system (SIGCHLD ignored) or by someone else: it has ended, status unknown
};

// Reaps `pid` if it has ended.
Child try_reap(pid_t pid, int& wstatus) {
  for (;;) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return Child::ended;
    if (r == -1 && errno == EINTR) continue;
    if (r == -1 && errno == ECHILD) return Child::gone;
    return Child::running;
  }
}

void reap(pid_t pid, int& wstatus) {
  while (waitpid(pid, &wstatus, 0) == -1 && errno == EINTR) {
  }
}

// Waits until `pid` ends or `deadline` passes. A child still running at the deadline is killed and
// reaped. A pid is signalled only while it is surely still our unreaped child (so not reused by
// another process); on Linux through a pidfd, which names this very process.
Child wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& wstatus) {
  using namespace std::chrono;
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
  if (pidfd >= 0) {
    Child state;
    for (;;) {
      if ((state = try_reap(pid, wstatus)) != Child::running) break;
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
    if (state == Child::running) {
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      reap(pid, wstatus);
    }
    close(pidfd);
    return state;
  }
#endif
  auto nap = milliseconds(1);
  for (;;) {
    if (const Child state = try_reap(pid, wstatus); state != Child::running) return state;
    auto now = steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, milliseconds(20));
  }
  // Not reaped, and waitpid still knows it as our child: the pid cannot have been reused.
  kill(pid, SIGKILL);
  reap(pid, wstatus);
  return Child::running;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& args, const RunOptions& options,
                      std::chrono::milliseconds timeout) {
  if (args.empty()) return {0, RunError::os_error};
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Descriptors opened elsewhere in the engine (sockets, the audio device) may lack close-on-exec;
  // none of them may reach the child.
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  // The calling thread's signal mask and an ignored SIGPIPE would otherwise be inherited.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return {0, start_error(err)};

  int wstatus = 0;
  switch (wait_until(pid, deadline, wstatus)) {
    case Child::ended: return {status_of(wstatus), std::nullopt};
    case Child::gone: return {0, RunError::os_error};  // it ended, but its status is lost
    case Child::running: break;
  }
  return {0, RunError::timeout};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string executable_folder() {
  std::error_code ec;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  auto exe = std::filesystem::weakly_canonical(path, ec);
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) return "";
  return exe.parent_path().string();
}

PathStyle path_style() { return {':', false}; }

}  // namespace quibbet
