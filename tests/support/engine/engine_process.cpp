/*
 * Starts a program with posix_spawn, connecting its standard input, output and error to three
 * pipes, and gives it a copy of this process's environment with the overrides applied. Two threads
 * read the child: one splits standard output into lines_, the other appends standard error to
 * err_. Both take mu_ and notify cv_, and wait_line, wait_exit and err() wait on cv_. Output
 * reading can be paused so the child blocks once its pipe is full. wait_exit polls waitpid, keeps
 * the status, then briefly lets the reader drain what is left.
 */
#include "engine/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quibbet::testing {

std::string build_dir() {
#ifdef QUIBBET_BUILD_DIR
  return QUIBBET_BUILD_DIR;
#else
  return ".";
#endif
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_overrides) {
  // O_CLOEXEC keeps every pipe end out of the child; adddup2 copies the child's ends to 0, 1 and
  // 2, and those copies do not keep the flag.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) {
    // An empty value removes the variable: {"HOME", ""} drops HOME rather than setting it to an
    // empty string.
    if (v.empty()) env.erase(k); else env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into env_strings and argv, so both must live until posix_spawn has
  // returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends so that the readers get end-of-file once the child, and
  // anything it started, has closed them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // With SIGPIPE ignored, writing to a child that has exited makes write_raw throw with EPIPE
  // instead of ending the whole test process; this applies to the whole process.
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { read_loop(); });
  err_reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(mu_);
    err_eof_ = true;
    cv_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  // wait_exit(0) checks only once; a child that is still running gets SIGKILL and up to ten
  // seconds to be reaped.
  if (!wait_exit(0)) {
    kill(pid_, SIGKILL);
    wait_exit(10);
  }
  if (in_fd_ >= 0) close(in_fd_);
  // Resumes a reader parked in the paused wait so it can reach end-of-file; otherwise the join
  // below would never return.
  pause_reading(false);
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  close(out_fd_);
  close(err_fd_);
}

void ChildProcess::read_loop() {
  char buf[65536];
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A paused reader waits here, not in read, so the child's output piles up in the pipe.
      cv_.wait(lock, [&] { return !paused_; });
    }
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    std::lock_guard<std::mutex> lock(mu_);
    // End-of-file or an error: text after the last newline stays in partial_ and never reaches
    // lines_.
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // For example, "a\nb" adds "a" to lines_ and leaves "b" in partial_ until its newline arrives.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

void ChildProcess::pause_reading(bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

size_t ChildProcess::unread_output() {
  int n = 0;
  // FIONREAD gives the bytes waiting in the pipe; a failed ioctl counts as 0.
  return ::ioctl(out_fd_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

size_t ChildProcess::output_capacity() {
  const int n = ::fcntl(out_fd_, F_GETPIPE_SZ);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void ChildProcess::write_line(const std::string& line) { write_raw(line + "\n"); }

void ChildProcess::write_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop resumes at done; EINTR retries the same
    // write.
    const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Closing gives the child end-of-file on its input; -1 keeps the destructor from closing it again.
void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string ChildProcess::err() {
  const bool exited = status_.has_value();
  std::unique_lock<std::mutex> lock(mu_);
  // Once the child has exited, what it wrote may still be in the pipe: wait for the reader to drain
  // it (a grandchild holding the pipe open bounds the wait).
  if (exited) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return err_eof_; });
  return err_;
}

std::optional<size_t> ChildProcess::wait_line(const std::function<bool(const std::string&)>& pred, double seconds,
                                              size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<size_t> found;
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    // Scanning starts at from, so callers can skip lines they have already seen; at end-of-file no
    // more lines can come, so the wait stops.
    for (size_t i = from; i < lines_.size(); ++i)
      if (pred(lines_[i])) {
        found = i;
        return true;
      }
    return eof_;
  });
  if (!found) {
    for (size_t i = from; i < lines_.size(); ++i)
      if (pred(lines_[i])) return i;
  }
  return found;
}

std::optional<int> ChildProcess::wait_exit(double seconds) {
  // The status is kept, so later calls return at once.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) reports 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What the child wrote before it ended may still be in the pipe: let the reader take it all,
      // so that lines() after wait_exit() holds the whole output. A grandchild that kept the pipe
      // open must not hold the caller for long.
      std::unique_lock<std::mutex> lock(mu_);
      // The drain is capped at two seconds and at the caller's deadline: with seconds = 0 the
      // deadline has already passed, so there is no wait.
      const auto drained_by = std::min<decltype(deadline)>(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      // A paused reader will never reach end-of-file, so a pause also ends the wait.
      cv_.wait_until(lock, drained_by, [&] { return eof_ || paused_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<OJson> events_of(const std::vector<std::string>& lines, const std::string& type) {
  std::vector<OJson> out;
  for (const auto& l : lines) {
    try {
      OJson e = OJson::parse(l);
      // Lines that are not JSON are skipped.
      if (e.value("type", "") == type) out.push_back(e);
    } catch (...) {
    }
  }
  return out;
}

bool is_event(const std::string& line, const std::string& type, const std::string& state) {
  try {
    OJson e = OJson::parse(line);
    if (e.value("type", "") != type) return false;
    // An empty state matches any state.
    return state.empty() || e.value("state", "") == state;
  } catch (...) {
    return false;
  }
}

}  // namespace quibbet::testing
