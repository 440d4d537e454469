// quibbet-engine as the shell's child: its settings on the command line, commands on its standard
// input, events from its standard output, its standard error kept for messages. The engine ends by
// itself when its input closes, so it never outlives the shell.
//
// Nothing here blocks on the engine: commands it has not read yet wait in a bounded queue (flush()
// writes on when its input has room), and the end of its output counts as its end (where SIGCHLD was
// taken from us, waitpid alone would never tell).
//
// One file per platform: engine_process_posix.cpp (pipes polled by the shell's loop),
// engine_process_win.cpp (the engine started without a console, CREATE_NO_WINDOW; threads of its own
// move the bytes, so there is no descriptor to poll: the *_fd() calls give -1 and the shell's loop
// comes back often).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quibbet::shell {

class EngineProcess {
 public:
  // Starts `program` with `settings` (one JSON object) as its argument. Throws std::runtime_error.
  EngineProcess(const std::string& program, const std::string& settings);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Its output and error streams until each ends (then -1: an ended stream polls as ready forever).
  int out_fd() const { return output_ended_ ? -1 : out_; }
  int err_fd() const { return errors_ended_ ? -1 : err_; }
  // Its input, while commands wait for room there (poll it for writing then); else -1.
  int in_fd_to_write() const { return unsent_.empty() ? -1 : in_; }

  // Queues one command line and writes what the engine's input takes now; false when the engine is
  // gone or MAX_UNSENT bytes already wait (it stopped reading).
  bool send(const nlohmann::ordered_json& command);
  // Writes what waits, as far as the engine's input takes it now.
  void flush();
  // Bytes of commands not written yet.
  size_t unsent() const;
  // The complete lines that have arrived on standard output (without waiting).
  std::vector<std::string> read_lines();
  // What has arrived on standard error (without waiting); the last 4 kB are also kept in errors().
  std::string read_errors();
  const std::string& errors() const { return errors_; }
  // The exit status (or 128 + signal) once the engine has ended, without waiting. An engine whose
  // output has ended is taken to be ending: it is killed when it has not exited END_GRACE seconds
  // later. -1 when its status was lost (someone else reaped it).
  std::optional<int> exited();
  // Kills it at once (it hangs) and reaps it.
  void kill_now();
  // Closes its input (the engine then ends) and waits for it, at most `seconds`, then kills it.
  void stop(double seconds);

  static constexpr size_t MAX_UNSENT = 16u << 20;
  static constexpr double END_GRACE = 2.0;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string partial_, errors_, unsent_;
  bool output_ended_ = false, errors_ended_ = false;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::optional<int> status_;
  // What the platform needs beyond the descriptors (Windows: the handles and the threads that move
  // the bytes, which may outlive this object until the engine's pipes close).
  struct Platform;
  std::shared_ptr<Platform> platform_;
};

}  // namespace quibbet::shell
