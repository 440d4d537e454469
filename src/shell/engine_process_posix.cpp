/*
 * Runs the engine through three nonblocking pipes. The constructor forks and execs it with its
 * standard streams redirected; send and flush push commands through unsent_, read_lines and
 * read_errors drain what is ready, and exited reaps with WNOHANG. The end of output seen in
 * read_lines starts the END_GRACE clock that exited uses to kill a lingering engine, so that timer
 * starts only through read_lines. stop and the destructor close the input first, which makes the
 * engine end.
 */
#include "shell/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quibbet::shell {

namespace {

// What `fd` holds now; `ended` set at its end of file.
std::string drain(int fd, bool* ended = nullptr) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN on the nonblocking descriptor also reaches the break, so a call never waits; only a
    // zero read marks the end.
    if (n == 0 && ended) *ended = true;
    break;  // nothing more now, or the end
  }
  return got;
}

}  // namespace

EngineProcess::EngineProcess(const std::string& program, const std::string& settings) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends out of other programs this process starts; dup2 onto 0, 1 and 2 in
  // the child clears the flag on the copies the engine keeps.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot make pipes for the engine: ") + std::strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("cannot start the engine: ") + std::strerror(errno));
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored SIGPIPE would stay ignored across exec, so the engine gets the default back.
    signal(SIGPIPE, SIG_DFL);
    // Ctrl+C in the terminal goes to the shell, which ends the engine in order.
    setpgid(0, 0);
    execl(program.c_str(), program.c_str(), settings.c_str(), static_cast<char*>(nullptr));
    const std::string message = "cannot run " + program + ": " + std::strerror(errno) + "\n";
    (void)!write(2, message.data(), message.size());
    // 127 marks a program that could not be run; _exit skips the atexit handlers and stdio buffers
    // copied by fork.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(in_, F_SETFL, O_NONBLOCK);
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

EngineProcess::~EngineProcess() {
  stop(2.0);
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

bool EngineProcess::send(const nlohmann::ordered_json& command) {
  if (in_ < 0 || unsent_.size() >= MAX_UNSENT) return false;
  unsent_ += command.dump() + "\n";
  flush();
  // False when flush found the engine gone, although the command was queued first.
  return in_ >= 0;
}

size_t EngineProcess::unsent() const { return unsent_.size(); }

void EngineProcess::flush() {
  size_t done = 0;
  while (in_ >= 0 && done < unsent_.size()) {
    const ssize_t n = write(in_, unsent_.data() + done, unsent_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the engine's input is full: the rest waits
    } else {
      // The engine is gone (EPIPE): what waits will never be read.
      close(in_);
      in_ = -1;
      unsent_.clear();
      return;
    }
  }
  unsent_.erase(0, done);
}

std::vector<std::string> EngineProcess::read_lines() {
  partial_ += drain(out_, &output_ended_);
  if (output_ended_ && !ended_at_) ended_at_ = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  size_t start = 0;
  // Example: partial_ "a\nb\nc" yields "a" and "b", and "c" stays for the next call.
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    lines.push_back(partial_.substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
  return lines;
}

std::string EngineProcess::read_errors() {
  std::string got = drain(err_, &errors_ended_);
  errors_ += got;
  if (errors_.size() > 4096) errors_.erase(0, errors_.size() - 4096);
  return got;
}

std::optional<int> EngineProcess::exited() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (got < 0 && errno == ECHILD) {
    status_ = -1;
  } else if (ended_at_ &&
             std::chrono::steady_clock::now() - *ended_at_ >= std::chrono::duration<double>(END_GRACE)) {
    kill_now();
  }
  return status_;
}

void EngineProcess::kill_now() {
  if (status_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    // waitpid failed, so the status SIGKILL would give is recorded instead.
    status_ = 128 + SIGKILL;
  }
}

void EngineProcess::stop(double seconds) {
  flush();
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!exited() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // kill_now returns at once when exited has already recorded a status.
  kill_now();
}

}  // namespace quibbet::shell
