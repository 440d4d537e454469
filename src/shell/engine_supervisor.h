// The engine as the shell keeps it running: started with the settings of the moment (a small
// argument, the rest in a first config), started again when it ends on its own or stops reading its
// commands (as RestartPolicy says, until it gives up), its lines read and its commands written
// without ever blocking the shell. Single-threaded: the shell's loop polls the descriptors and calls
// step() whenever time passes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/engine_process.h"
#include "shell/restart_policy.h"
#include "shell/settings_file.h"

namespace quibbet::shell {

class EngineSupervisor {
 public:
  struct Parts {
    std::string program;
    std::function<EngineStart()> start_with;  // asked at every start
    std::function<double()> clock;            // seconds
    std::function<void(const nlohmann::ordered_json&)> sent;  // told of each command queued (optional)
  };
  // What step() found.
  struct News {
    bool ended = false;
    int status = 0;                    // exit status, 128 + signal, or -1 when it was lost
    std::string why;                   // what the shell saw, when the shell ended it
    std::string errors;                // its last lines on standard error
    bool was_ready = false;            // it had said it was ready
    std::vector<std::string> lines;    // its last output lines, not read before
    std::optional<double> restart_in;  // once it ended: seconds until it starts again; none: given up
    bool restarted = false;            // a new engine started
  };

  // Starts the engine. Throws std::runtime_error when it cannot.
  explicit EngineSupervisor(Parts parts);

  // What to poll: -1 while there is nothing to read (or write).
  int out_fd() const { return process_ ? process_->out_fd() : -1; }
  int err_fd() const { return process_ ? process_->err_fd() : -1; }
  int in_fd_to_write() const { return process_ ? process_->in_fd_to_write() : -1; }

  std::vector<std::string> read_lines();
  void read_errors();
  // Queues a command; dropped while no engine runs (the next one starts with the settings of then).
  void send(const nlohmann::ordered_json& command);
  void flush();
  // Notes the engine's end (and starts it again when that is due).
  News step();
  // True while an engine runs (not waiting to be started again).
  bool running() const { return process_ != nullptr; }
  // Closes its input and waits at most `seconds` for it to end, then kills it.
  void stop(double seconds);

  // An engine that was ready and then takes none of the commands waiting for it for this long hangs.
  static constexpr double HUNG_SECONDS = 10.0;

 private:
  void start_engine();
  void watch_unsent(double now);

  Parts parts_;
  std::unique_ptr<EngineProcess> process_;
  RestartPolicy policy_;
  bool ready_ = false;
  bool overflow_ = false;    // a command did not fit in the queue
  double start_at_ = -1;     // when the next engine is due, while none runs
  double unsent_since_ = -1;  // since when commands wait with no byte taken
  size_t unsent_ = 0;
};

}  // namespace quibbet::shell
