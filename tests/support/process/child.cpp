/*
 * Starts helper programs with fork and execvp and bounds each wait on them with a deadline. spawn
 * wires up a child's descriptors. wait_exit and stop reap the child, and stop escalates from
 * SIGTERM to SIGKILL. read_line and run consume the child's output through a pipe whose write end
 * the parent closes, so end of file arrives once the child has finished writing.
 */
#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quibbet::testing::child {

pid_t spawn(const std::vector<std::string>& args, int out, int extra) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, the child has already been reparented and
    // would never get its death signal, so it quits at once.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    // Every other inherited descriptor is closed, from 3 up, or from 4 up once `extra` sits on 3.
    // The child then holds no stray pipe write end that would keep a reader from seeing end of
    // file.
    if (extra >= 0) {
      dup2(extra, 3);
      close_range(4, ~0U, 0);
    } else {
      close_range(3, ~0U, 0);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    close(fd);
    // On time-out the child is left unreaped, so a later wait_exit or stop can still collect it.
    if (ready == 0) return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A signal yields 128 plus its number, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137. An
  // execvp failure shows up as exit code 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    kill(pid, SIGKILL);
    wait_exit(pid, 5s);
  }
  pid = -1;
}

std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    // One byte is read at a time, so nothing past the newline is taken from the descriptor and the
    // next call starts on the next line. A partial line at end of file is dropped.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(args, pipe_fds[1]);
  // Only the child's copy of the write end may stay open, or the read loop below would never see
  // end of file.
  close(pipe_fds[1]);
  std::string out;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  auto status = wait_exit(pid, 5s);
  if (!status) {
    stop(pid);
    throw std::runtime_error(args[0] + " did not finish");
  }
  if (*status != 0) throw std::runtime_error(args[0] + " failed with status " + std::to_string(*status));
  return out;
}

bool in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    // With PATH "/usr/bin:/bin" and program "sway", this tries "/usr/bin/sway", then "/bin/sway".
    // After the last entry, start becomes size + 1 and the loop ends.
    if (access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quibbet::testing::child
