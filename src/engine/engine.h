// The engine core: settings, the command loop, the talk-key machine, dictation jobs and the AI model
// lifecycle. One Engine per process.
//
// Threads: the main thread constructs, starts up and runs every command; the keyboard backend's thread
// runs on_key (and so press/release/cancel/finish); the recorder reports levels from its own thread; one
// job worker runs jobs; short-lived loader threads and the idle watcher manage the AI models. Fields
// shared between them are atomics or Shared<> values (one indivisible access each). A decision that
// reads several of them and the event that announces it form one step under state_mu_: a key event,
// the worker's "ready", the end of a model load, a tier switch, the idle watcher's unload, a new talk
// key. The lock is never held across a model load, an unload or a job. The job queue has its own
// lock, taken after state_mu_ when both are needed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/clock.h"
#include "engine/events.h"
#include "engine/ports.h"
#include "engine/shared.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"

namespace quibbet {

// Executable names of terminals: the copy keystroke is never sent to them (Ctrl+C would interrupt the
// program running there).
extern const std::vector<std::string> TERMINALS;

extern const char* const LIGHT_MODEL;  // polish model of the "light" tier
extern const char* const FIX_MODEL;    // the small model that removes leftover self-corrections
extern const char* const FIX_SOURCE;   // where the local AI server fetches the fix model from
extern const char* const IDENT;        // identifier of the polish model in the local AI server
extern const char* const FIX_IDENT;    // identifier of the fix model
constexpr double MIN_SECONDS = 0.25;   // a shorter recording is dropped
constexpr double SPEECH_LEVEL = 0.15;  // a recording whose peak stays below this is dropped
constexpr int RATE_HZ = 16000;
constexpr size_t BLOCK_SAMPLES = 512;  // the microphone's block

// What the engine drives. Production fills these with the platform's parts; tests with fakes.
struct EngineParts {
  Keyboard* keyboard = nullptr;                  // required; outlives the engine
  std::function<AppIdentity()> active_app;       // default: nothing known
  std::function<void(const std::string& key)> mask_menu;  // given the key that completed the talk key
  std::function<std::string()> paste_keys;       // the paste shortcut for the app in front; default "ctrl+v"
  std::shared_ptr<MicPort> mic;                  // required for recording
  std::function<MicReport(const std::string& mic)> mics;  // default: an empty list
  SpeechLoader load_speech;                      // required by start_up
  std::function<void()> add_cuda_dlls;           // default: nothing
  std::shared_ptr<AiPort> ai;                    // required when the tier is not "off"
  TextPort text;                                 // required
  Clock clock = monotonic_seconds;
  std::function<void(double seconds)> sleep;     // default: the real sleep
  std::function<void(int status)> exit;          // default: end the process at once
  double idle_period = 30.0;                     // how often the idle watcher looks
  double ai_idle = 600.0;                        // idle seconds before the models are unloaded
  bool mac = false;                              // macOS behaviour (permission checks, capture rules)
};

class Engine {
 public:
  Engine(const Json& settings, EngineParts parts);
  // Only tests destroy an engine: it stops the worker and watcher and waits for loader threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start-up, then the command loop on standard input; ends the process.
  [[noreturn]] void run();
  // The start-up steps, up to and including status "ready".
  void start_up();
  // Reads commands until end of input (then exits through parts.exit).
  void command_loop(std::istream& in);
  // Handles one raw input line as the command loop does.
  void handle_line(std::string_view line);
  // Dispatches one parsed command. Throws on a failing handler (the loop reports it).
  void handle(const Json& command);

  // The keyboard hook's callback (key-hook thread).
  void on_key(const KeyEvent& event);

  // Settings (main thread).
  void apply(const Json& settings);
  void set_hotkey(const std::string& hotkey);

  // Observers for the command loop, other threads and tests.
  double paste_until() const { return paste_until_.load(); }
  std::string cmd_exe() const { return cmd_exe_.get(); }
  void set_cmd_exe(std::string exe) { cmd_exe_.set(std::move(exe)); }
  std::string hotkey() const { return hotkey_.get(); }
  std::string language() const { return language_.get(); }
  std::string ai_tier() const { return ai_.get(); }
  std::string mic() const { return mic_.get(); }
  std::string vocab() const { return words_.get()->vocab; }
  std::vector<std::string> keep() const { return words_.get()->keep; }
  int pending() const { return pending_.load(); }
  bool recording() const { return recording_.load(); }
  bool ai_ready() const { return ai_ready_.load(); }
  bool ai_failed() const { return ai_failed_.load(); }
  bool fix_ready() const { return fix_ready_.load(); }
  bool fix_failed() const { return fix_failed_.load(); }
  bool loaders_idle() const { return loaders_.load() == 0; }
  std::string idle_state() const { return pending_.load() > 0 ? "transcribing" : "ready"; }

 private:
  struct SpeechJob {
    std::vector<float> audio;
    double seconds;
    AppIdentity app;
    bool command;
  };
  struct RewriteJob {
    std::string instruction, selection, language;
  };
  using Job = std::variant<SpeechJob, RewriteJob>;

  // Commands.
  void _paste(const Json& command);
  void _copy();
  void _undo();
  void _config(const Json& command);
  void _capture_key();
  void _rewrite(const Json& command);
  void _guard_paste() { paste_until_.store(parts_.clock() + 0.3); }
  void _emit_config();
  void _emit_mics();

  // Talk key.
  void _bind();
  bool _need_keys();
  void _press();
  void _release();
  void _cancel(const std::string& reason);
  void _capture(const std::string& name, bool down);
  bool _typing_key(const std::string& name) const;

  // Jobs.
  void _finish();
  void _queue(Job job);
  void _worker();
  bool _run_job(const Job& job);  // true: done; false: continues (command mode handed to the shell)
  bool _run_speech(const SpeechJob& job);
  void _run_rewrite(const RewriteJob& job);
  void _lower_pending();

  // AI lifecycle. The _start_ functions and _set_hotkey run with state_mu_ held.
  std::string _ai_name() const;
  void _start_ai();
  void _start_fix();
  void _load_ai(const std::string& tier, const std::string& name);  // loader thread
  void _load_fix();                                                 // loader thread
  void _switch_tier(const std::string& tier);
  void _idle_watch();
  void _set_hotkey(const std::string& hotkey);
  void _spawn(std::function<void()> body);  // a background thread counted in loaders_

  EngineParts parts_;

  // The lock of the steps described at the top of this file.
  std::mutex state_mu_;

  // Settings.
  std::string model_name_ = "large-v3-turbo";
  Shared<std::string> hotkey_{std::string("right ctrl")};
  Shared<std::string> language_{std::string("auto")};
  Shared<std::string> chinese_{std::string("traditional")};
  Shared<std::string> mic_;
  Shared<std::shared_ptr<const TextPort::Words>> words_{std::make_shared<const TextPort::Words>()};
  Shared<std::string> ai_model_{std::string("qwen/qwen3-4b-2507")};
  Shared<std::string> ai_{std::string("off")};

  // AI lifecycle.
  std::atomic<bool> ai_ready_{false}, ai_loading_{false}, ai_failed_{false};
  std::atomic<double> ai_used_{0.0};
  std::atomic<bool> fix_ready_{false}, fix_loading_{false}, fix_failed_{false};

  // The recogniser: set once by start_up before the talk key can start anything.
  std::unique_ptr<SpeechPort> model_;
  std::atomic<bool> model_loaded_{false};
  std::string device_;

  // Talk key (key-hook thread, except capture start and set_hotkey on the main thread).
  std::atomic<bool> recording_{false}, handsfree_{false}, held_{false}, swallow_up_{false};
  std::atomic<bool> command_{false}, shift_{false}, capturing_{false};
  Shared<std::vector<std::string>> combo_;
  Shared<std::set<std::string>> down_;
  Shared<AppIdentity> app_;

  // Jobs.
  std::atomic<int> pending_{0};
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::condition_variable stop_cv_;  // wakes the idle watcher when a test's engine goes away
  std::deque<Job> jobs_;
  bool stopping_ = false;  // guarded by jobs_mu_; only a test's destructor sets it

  // Event channel.
  std::atomic<double> paste_until_{0.0};
  Shared<std::string> cmd_exe_;

  // Background threads that tests must outlive.
  std::atomic<int> loaders_{0};
  std::thread worker_, watcher_;
};

}  // namespace quibbet
