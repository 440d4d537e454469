// The engine: it composes the settings (settings.h), the talk-key machine (talk_key.h), the
// recordings (recordings.h, with the pieces of long ones in pieces.h), the job queue and its worker
// (jobs.h) with the job runners (transcriber.h), the local AI models (ai_models.h) and the event
// writer (events.h), and drives the ports (ports.h). One Engine per process; it keeps the lock, the
// threads and the command dispatch, and each part keeps its own state.
//
// Where things happen: every event is built in events.cpp; commands and start-up in engine.cpp; the
// settings change in settings.cpp; the talk key's state changes only in talk_key.cpp, carried out
// by Engine::on_key (engine.cpp), which opens, finishes and throws away recordings through
// Recordings (recordings.cpp); what a recording's follower cuts and guesses is decided by the pure
// PieceCutter (pieces.cpp); the worker's loop is in jobs.cpp and each job runs in transcriber.cpp;
// which AI model is loaded, loading and unloading, in ai_models.cpp (AiModels, told of start-up,
// settings changes, recording starts and the idle watcher's looks).
//
// Threads: the main thread constructs, starts up and runs every command; the keyboard backend's thread
// runs on_key (and so press/release/cancel/finish); the recorder reports levels from its own thread; a
// follower thread cuts a long recording into pieces while it runs; one job worker runs jobs; the idle
// watcher looks at the AI models now and then; short-lived loader threads (counted in loaders_) load
// and unload them. Fields shared between threads are GUARDED_BY the lock that protects them (clang
// checks it: thread_annotations.h, `make check-locks`), atomics, or Shared<> values (one indivisible
// access each); a recording's Pieces and Guess keep their own locks. A decision that reads several of
// them and the event that announces it form one step under state_mu_: a key event (with every call
// into Recordings), the worker's "ready", the end of a model load, a tier switch, the idle watcher's
// unload, a new talk key. The lock is never held across a model load, an unload or a job. The job
// queue has its own lock, taken after state_mu_ when both are needed.
#pragma once

#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ai_models.h"
#include "engine/clock.h"
#include "engine/events.h"
#include "engine/jobs.h"
#include "engine/ports.h"
#include "engine/recordings.h"
#include "engine/settings.h"
#include "engine/shared.h"
#include "engine/talk_key.h"
#include "engine/thread_annotations.h"
#include "engine/transcriber.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"

namespace quibbet {

// Executable names of terminals: the copy keystroke is never sent to them (Ctrl+C would interrupt the
// program running there).
extern const std::vector<std::string> TERMINALS;


// What the engine drives. Production fills these with the platform's parts; tests with fakes.
struct EngineParts {
  Keyboard* keyboard = nullptr;                  // required; outlives the engine
  EventWriter* events = nullptr;                 // outlives the engine; default: standard output
  std::function<AppIdentity()> active_app;       // default: nothing known
  std::function<void(const std::string& key)> mask_menu;  // given the key that completed the talk key
  std::function<std::string()> paste_keys;       // the paste shortcut for the app in front; default "ctrl+v"
  std::shared_ptr<MicPort> mic;                  // required for recording
  std::function<MicReport(const std::string& mic)> mics;  // default: an empty list
  SpeechLoader load_speech;                      // required by start_up
  std::function<bool(const std::string&)> is_language;  // the recogniser's language codes; required
  std::function<void()> add_cuda_dlls;           // default: nothing
  std::shared_ptr<AiPort> ai;                    // none: no local AI at all
  Clock clock = monotonic_seconds;
  std::function<void(double seconds)> sleep;     // default: the real sleep
  std::function<void(int status)> exit;          // default: end the process at once
  double idle_period = 30.0;                     // how often the idle watcher looks
  double ai_idle = 600.0;                        // idle seconds before the models are unloaded
  bool mac = false;                              // macOS behaviour (permission checks, capture rules)
};

struct EngineProbe;  // tests' view of the engine's inner state (tests/support/fakes/engine_probe.h)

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
  void on_key(const KeyEvent& event) EXCLUDES(state_mu_);

  // Settings (main thread).
  void apply(const Json& settings) EXCLUDES(state_mu_);
  // The settings in force, for any thread.
  Settings settings() const { return *settings_.get(); }

 private:
  friend struct EngineProbe;

  // Commands.
  void paste(const Json& command);
  void copy();
  void undo();
  void config(const Json& command);
  void capture_key() EXCLUDES(state_mu_);
  void rewrite(const Json& command);
  void guard_paste() { paste_until_.store(parts_.clock() + 0.3); }
  void report_mics();

  // Settings.
  void publish(Settings next, bool rebind) EXCLUDES(state_mu_);
  void replace_hotkey(const std::string& hotkey) REQUIRES(state_mu_);
  void rebind(const std::string& hotkey) REQUIRES(state_mu_);

  // Talk key.
  void set_keys(TalkKeyState keys) REQUIRES(state_mu_);
  void bind() EXCLUDES(state_mu_);
  bool need_keys() REQUIRES(state_mu_);
  void start_recording(bool command) REQUIRES(state_mu_);
  void finish_recording() REQUIRES(state_mu_);
  void cancel_recording(const std::string& reason) REQUIRES(state_mu_);
  EngineState idle_state() const { return pending_.load() > 0 ? EngineState::Transcribing : EngineState::Ready; }

  // Jobs.
  void work() EXCLUDES(state_mu_);
  JobEnd run_job(const Job& job);
  void lower_pending();
  // Whether a job may use the polish or the fix model now.
  bool polish_ready() EXCLUDES(state_mu_);
  bool fix_ready() EXCLUDES(state_mu_);

  // The idle watcher's loop.
  void idle_watch() EXCLUDES(state_mu_);

  EngineParts parts_;
  EventWriter& events_;

  // The lock of the steps described at the top of this file.
  Mutex state_mu_;
  // Loader threads, which the engine outlives (started by the AI models through their spawner).
  CountedThreads loaders_;

  std::string model_name_ = "large-v3-turbo";  // read once, at construction
  Shared<std::shared_ptr<const Settings>> settings_{std::make_shared<const Settings>()};

  AiModels models_ GUARDED_BY(state_mu_);

  // The job runners over the recogniser, and the recordings (with the voice-activity model that
  // follows them): set once by start_up before the talk key can start anything or the worker runs;
  // no recordings without a microphone.
  std::unique_ptr<Transcriber> transcriber_;
  std::unique_ptr<Recordings> recordings_ PT_GUARDED_BY(state_mu_);  // used in the talk key's steps only
  std::atomic<bool> model_loaded_{false};
  std::string device_;

  TalkKeyState keys_ GUARDED_BY(state_mu_);  // replaced only through set_keys
  bool hooked_ GUARDED_BY(state_mu_) = false;  // the keyboard backend was told the talk key and hooked
  std::atomic<bool> recording_{false};  // keys_.recording, for readers outside the lock

  // Jobs.
  std::atomic<int> pending_{0};
  JobQueue jobs_;
  StopSignal stop_;  // wakes the idle watcher when a test's engine goes away

  // Event channel.
  std::atomic<double> paste_until_{0.0};
  Shared<std::string> cmd_exe_;

  // Background threads that tests must outlive.
  std::thread worker_, watcher_;
};

}  // namespace quibbet
