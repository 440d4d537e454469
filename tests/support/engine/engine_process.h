// Runs a program (usually build/quibbet-engine) as a child process with pipes on its standard
// streams, as the desktop shell does: JSON lines in, event lines out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quibbet::testing {

using OJson = nlohmann::ordered_json;

// The folder that holds the project's programs (CMake's build folder).
std::string build_dir();

class ChildProcess {
 public:
  // Starts `argv` with `env_overrides` applied to this process's environment (an empty value
  // removes the variable). Standard error goes to `stderr_file` when given, else is kept in memory.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_overrides = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  void write_raw(const std::string& bytes);
  void close_stdin();

  // Every complete output line so far (without newlines).
  std::vector<std::string> lines();
  // Waits until an output line satisfies `pred`; returns its index, or none at the deadline.
  std::optional<size_t> wait_line(const std::function<bool(const std::string&)>& pred, double seconds = 30,
                                  size_t from = 0);
  // Waits for the exit; the status (exit code, or 128 + signal), or none at the deadline.
  std::optional<int> wait_exit(double seconds = 30);
  std::string err();
  // Stops reading standard output (so the child's writes block once the pipe is full) or resumes.
  void pause_reading(bool paused);
  // Bytes the child wrote to standard output that are not read yet, and what its pipe holds at most.
  size_t unread_output();
  size_t output_capacity();

 private:
  void read_loop();
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::thread reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_, err_;
  bool eof_ = false, err_eof_ = false, paused_ = false;
  std::optional<int> status_;
};

// A process's resident memory in kB (VmRSS of /proc/PID/status), or 0 when it is gone.
long resident_kb(pid_t pid);

// Events helpers: the parsed event lines of one type.
std::vector<OJson> events_of(const std::vector<std::string>& lines, const std::string& type);
bool is_event(const std::string& line, const std::string& type, const std::string& state = "");

}  // namespace quibbet::testing
