// The engine core: settings, the command loop, the talk-key machine, dictation jobs and the AI model
// lifecycle. One Engine per process.
//
// Threads: the main thread constructs, starts up and runs every command; the keyboard backend's thread
// runs on_key; the recorder reports levels from its own thread; one job worker runs jobs; loader threads
// and the idle watcher manage the AI models. Fields shared between them are atomics or Shared<> values.
#pragma once

#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/events.h"
#include "engine/shared.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"

namespace quibbet {

// Executable names of terminals: the copy keystroke is never sent to them (Ctrl+C would interrupt the
// program running there).
extern const std::vector<std::string> TERMINALS;

// What the engine drives. Production fills these with the platform's parts; tests with fakes.
struct EngineParts {
  Keyboard* keyboard = nullptr;  // required; outlives the engine
  std::function<AppIdentity()> active_app;  // default: nothing known
  std::function<void()> mask_menu;           // default: nothing sent
  Clock clock = monotonic_seconds;
  std::function<void(double seconds)> sleep;  // default: the real sleep
  std::function<void(int status)> exit;       // default: flush and end the process at once
};

class Engine {
 public:
  Engine(const Json& settings, EngineParts parts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up, then the command loop on standard input; ends the process.
  [[noreturn]] void run();

  // The start-up steps, up to and including status "ready".
  void start_up();

  // Reads commands until end of input (then exits through parts.exit).
  void command_loop(std::istream& in);

  // Dispatches one parsed command. Throws on a failing handler (the loop reports it).
  void handle(const Json& command);

  // Handles one raw input line as the command loop does.
  void handle_line(std::string_view line);

  // Fields other threads and tests read.
  double paste_until() const { return paste_until_.load(); }
  std::string cmd_exe() const { return cmd_exe_.get(); }
  void set_cmd_exe(std::string exe) { cmd_exe_.set(std::move(exe)); }
  std::string hotkey() const { return hotkey_.get(); }

 private:
  void _paste(const Json& command);
  void _copy();
  void _undo();
  void _guard_paste() { paste_until_.store(parts_.clock() + 0.3); }

  EngineParts parts_;

  // Settings.
  std::string model_name_ = "large-v3-turbo";
  Shared<std::string> hotkey_{std::string("right ctrl")};

  // Event channel and commands.
  std::atomic<double> paste_until_{0.0};
  Shared<std::string> cmd_exe_;
  std::string device_ = "cpu";
};

}  // namespace quibbet
