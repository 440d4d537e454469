// quibbet-engine as the shell's child: its settings on the command line, commands on its standard
// input, events from its standard output, its standard error kept for messages. The engine ends by
// itself when its input closes, so it never outlives the shell.
#pragma once

#include <sys/types.h>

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

  int out_fd() const { return out_; }
  int err_fd() const { return err_; }

  // Writes one command line; false when the engine is gone.
  bool send(const nlohmann::ordered_json& command);
  // The complete lines that have arrived on standard output (without waiting).
  std::vector<std::string> read_lines();
  // What has arrived on standard error (without waiting); the last 4 kB are also kept in errors().
  std::string read_errors();
  const std::string& errors() const { return errors_; }
  // The exit status (or 128 + signal) once the engine has ended, without waiting.
  std::optional<int> exited();
  // Closes its input (the engine then ends) and waits for it, at most `seconds`, then kills it.
  void stop(double seconds);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string partial_, errors_;
  std::optional<int> status_;
};

}  // namespace quibbet::shell
