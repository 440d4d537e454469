#include "engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>

#include "engine/command_line.h"
#include "engine/protocol.h"
#include "protocol/words.h"
#include "text/finish.h"
#include "text/unicode.h"

namespace quibbet {

const std::vector<std::string> TERMINALS = {
    "cmd.exe", "conhost.exe", "powershell.exe", "pwsh.exe", "windowsterminal.exe", "wezterm-gui.exe",
    "wezterm-gui", "alacritty", "ghostty", "iterm2", "kitty", "terminal",
    // Linux terminals: Ctrl+C there interrupts the user's program instead of copying.
    "xterm", "uxterm", "lxterm", "rxvt", "urxvt", "rxvt-unicode", "aterm", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "foot", "footclient", "tilix", "terminator", "st", "lxterminal", "mate-terminal",
    "qterminal", "terminology", "sakura", "guake", "tilda", "yakuake", "wezterm", "kgx", "ptyxis-agent"};

namespace {

const char* const INPUT_MONITORING =
    "Tick Quibbet in System Settings > Privacy & Security > Input Monitoring so it can hear your talk key";

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Events go straight to the descriptor (events.cpp), so there is nothing to flush; a flush here
// could wait forever on another thread stuck writing to a shell that stopped reading.
[[noreturn]] void real_exit(int status) { ::_exit(status); }

EventWriter& standard_output() {
  static EventWriter* writer = new EventWriter();  // never destroyed: threads may write until _exit
  return *writer;
}

}  // namespace

Engine::Engine(const Json& settings, EngineParts parts)
    : parts_(std::move(parts)),
      events_(parts_.events ? *parts_.events : standard_output()),
      models_(state_mu_, parts_.ai, events_, parts_.clock,
              [this](std::function<void()> body) { loaders_.spawn(std::move(body)); }, parts_.ai_idle) {
  if (!parts_.keyboard) throw std::invalid_argument("the engine needs a keyboard backend");
  if (!parts_.is_language) throw std::invalid_argument("the engine needs the recogniser's languages");
  if (!parts_.active_app) parts_.active_app = [] { return AppIdentity{}; };
  if (!parts_.mask_menu) parts_.mask_menu = [](const std::string&) {};
  if (!parts_.paste_keys) parts_.paste_keys = [] { return std::string("ctrl+v"); };
  if (!parts_.mics) parts_.mics = [](const std::string&) { return MicReport{{}, "default mic", std::nullopt}; };
  if (!parts_.add_cuda_dlls) parts_.add_cuda_dlls = [] {};
  if (!parts_.sleep) parts_.sleep = real_sleep;
  if (!parts_.exit) parts_.exit = [](int status) { real_exit(status); };

  if (auto it = settings.find(protocol::setting::MODEL); it != settings.end()) model_name_ = it->get<std::string>();
  apply(settings);
}

Engine::~Engine() {
  recordings_.reset();
  jobs_.stop();
  stop_.stop();
  if (worker_.joinable()) worker_.join();
  if (watcher_.joinable()) watcher_.join();
  loaders_.wait_idle();
}

void Engine::start_up() {
  events_.loading("loading " + model_name_);

  parts_.add_cuda_dlls();
  // Warm the finishing pipeline (pattern compilation) before the first dictation. It needs no
  // device, so it goes first: it runs while the check for a GPU that main started may still be
  // running in its own process. A failure ends the start-up where it always did, once the model has
  // loaded, so that the events before it stay the same. The Chinese converter is left to the first
  // Chinese text: its dictionaries would otherwise stay in memory for users who never see one.
  const Settings now = settings();
  std::exception_ptr warm_up_failed;
  try {
    finish_text("测试", "en", now.words->rules, "traditional");
  } catch (...) {
    warm_up_failed = std::current_exception();
  }

  const auto progress = [this](const std::string& detail) { events_.loading(detail); };
  const auto warn = [this](const std::string& message) { events_.error(message); };
  if (!parts_.load_speech) throw std::runtime_error("no speech recogniser is configured");
  LoadedSpeech loaded = parts_.load_speech(model_name_, progress, warn);
  device_ = loaded.device;
  const CutRules cuts = loaded.model->cost_follows_length() ? CutRules::at_every_pause() : CutRules{};
  std::unique_ptr<SpeechPort::Follower> voice;
  try {
    voice = loaded.model->follow_voice();
  } catch (const std::exception& e) {
    // Recordings are then transcribed whole at the tap, as short ones always are.
    std::fprintf(stderr, "quibbet: long recordings will not be cut into pieces: %s\n", e.what());
  }
  transcriber_ = std::make_unique<Transcriber>(TranscriberParts{
      std::move(loaded.model), events_, settings_, parts_.ai.get(), [this] { return polish_ready(); },
      [this] { return fix_ready(); }, [this](const AppIdentity& app) { cmd_exe_.set(app.exe); },
      parts_.clock});
  if (parts_.mic) recordings_ = std::make_unique<Recordings>(*parts_.mic, parts_.active_app, std::move(voice), jobs_, cuts);
  model_loaded_.store(true);
  if (warm_up_failed) std::rethrow_exception(warm_up_failed);

  worker_ = std::thread([this] { work(); });

  {
    MutexLock lock(state_mu_);
    models_.start_up();
  }
  watcher_ = std::thread([this] { idle_watch(); });

  bind();
  report_mics();
  events_.ready(device_, settings_.get()->hotkey);
}

void Engine::run() {
  start_up();
  std::ios::sync_with_stdio(false);
  command_loop(std::cin);
  real_exit(0);
}

void Engine::command_loop(std::istream& in) {
  std::string line;
  bool too_long = false;
  while (read_line(in, line, too_long)) {
    if (too_long) {
      events_.error("Bad command: the line is longer than " + std::to_string(MAX_LINE_BYTES >> 20) + " MiB");
      continue;
    }
    handle_line(line);
  }
  parts_.exit(0);
}

void Engine::handle_line(std::string_view line) {
  ParsedLine parsed = parse_command_line(line);
  if (std::holds_alternative<BlankLine>(parsed)) return;
  std::string failure;
  if (auto* bad = std::get_if<BadLine>(&parsed)) {
    failure = bad->failure;
  } else {
    try {
      handle(std::get<Json>(parsed));
      return;
    } catch (const std::exception& e) {
      failure = short_failure(e.what());
    }
  }
  events_.error("Bad command: " + failure);
}

void Engine::handle(const Json& command) {
  auto it = command.find(protocol::member::CMD);
  if (it == command.end() || !it->is_string()) return;
  const CommandForm* form = find_command(it->get_ref<const std::string&>());
  if (!form) return;  // not a command of this engine: ignored
  switch (form->id) {
    case CommandId::Paste: paste(command); break;
    case CommandId::Copy: copy(); break;
    case CommandId::Undo: undo(); break;
    case CommandId::Quit: parts_.exit(0); break;
    case CommandId::Config: config(command); break;
    case CommandId::CaptureKey: capture_key(); break;
    case CommandId::Rewrite: rewrite(command); break;
  }
}

void Engine::paste(const Json& command) {
  const std::string keys = parts_.paste_keys();
  guard_paste();
  parts_.keyboard->send(keys);
  auto id = command.find(protocol::member::ID);
  events_.pasted(id == command.end() ? Json(nullptr) : *id);
}

void Engine::copy() {
  const std::string exe = cmd_exe_.get();
  if (std::find(TERMINALS.begin(), TERMINALS.end(), exe) == TERMINALS.end()) {
    guard_paste();
    parts_.keyboard->send("ctrl+c");
  }
  events_.copied();
}

void Engine::undo() {
  // Wait (at most 2 s) for the user to let go of modifiers, or Ctrl+Z would become e.g. Ctrl+Alt+Z.
  const double deadline = parts_.clock() + 2.0;
  const auto modifier_down = [&] {
    return parts_.keyboard->is_pressed("ctrl") || parts_.keyboard->is_pressed("alt") ||
           parts_.keyboard->is_pressed("shift");
  };
  while (parts_.clock() < deadline && modifier_down()) parts_.sleep(0.02);
  guard_paste();
  parts_.keyboard->send("ctrl+z");
  events_.undone();
}

void Engine::report_mics() {
  MicReport report;
  try {
    report = parts_.mics(settings_.get()->mic);
  } catch (const std::exception& e) {
    report.failure = e.what();
  }
  if (report.failure) {
    events_.error("Could not list microphones: " + *report.failure);
    return;
  }
  events_.mics(report.list, report.current);
}

void Engine::idle_watch() {
  // The real clock sleeps here; only a test's destructor wakes the watcher early.
  while (!stop_.wait_for(parts_.idle_period)) {
    MutexLock lock(state_mu_);
    models_.idle_check(pending_.load() > 0);
  }
}

bool Engine::polish_ready() {
  MutexLock lock(state_mu_);
  return models_.polish() == SlotState::Ready;
}

bool Engine::fix_ready() {
  MutexLock lock(state_mu_);
  return models_.fix() == SlotState::Ready;
}

// --- The talk key. Each key event is one step under state_mu_: a new talk key, a tier switch or the
// worker's "ready" come before or after it, never in the middle. The machine (talk_key.cpp) decides;
// this carries out what it decided.

void Engine::bind() {
  {
    // The backend learns the talk key before it hooks (sway binds it then), and every change after.
    MutexLock lock(state_mu_);
    parts_.keyboard->combo(settings_.get()->hotkey);
    hooked_ = true;
  }
  parts_.keyboard->hook([this](const KeyEvent& e) { on_key(e); });
  MutexLock lock(state_mu_);
  need_keys();
}

bool Engine::need_keys() {
  if (!parts_.mac || parts_.keyboard->allowed()) return false;
  events_.error(INPUT_MONITORING);
  return true;
}

void Engine::on_key(const KeyEvent& event) {
  MutexLock lock(state_mu_);
  const std::string name = event.name ? to_lower(*event.name) : std::string();
  const auto settings = settings_.get();
  KeyContext context;
  context.hotkey = settings->hotkey_parts();
  context.can_record = model_loaded_.load() && parts_.mic;
  context.own_keystroke = parts_.clock() <= paste_until_.load();
  context.mac = parts_.mac;
  KeyStep step = talk_key_step(keys_, name, event.down, context);
  set_keys(std::move(step.state));
  for (const KeyAction& action : step.actions) {
    switch (action.kind) {
      case KeyAction::MaskMenu: parts_.mask_menu(action.text); break;
      case KeyAction::Start: start_recording(action.command); break;
      case KeyAction::Finish: finish_recording(); break;
      case KeyAction::Cancel: cancel_recording(action.text); break;
      case KeyAction::ShowMode: events_.recording(action.mode); break;
      case KeyAction::Refuse: events_.error(action.text); break;
      case KeyAction::SetHotkey: replace_hotkey(action.text); break;
      case KeyAction::ShowConfig: events_.config(settings_.get()->config()); break;
    }
  }
}

void Engine::start_recording(bool command) {
  const Status opened = recordings_->start(settings_.get()->mic);
  if (!opened.is_ok()) {
    events_.error("Microphone failed: " + opened.message());
    return;
  }
  set_keys(talk_key_started(keys_, command));
  models_.recording_started();
  events_.recording(command ? RecordingMode::Command : RecordingMode::Held);
}

void Engine::finish_recording() {
  Recordings::Finished finished = recordings_->finish(keys_.command);
  if (finished.dropped > 0) {
    // The recorder fell behind and the text may miss words: the user should know why.
    events_.error("Audio was lost: " + std::to_string(finished.dropped) + " of " + std::to_string(finished.blocks) +
                  " blocks of the recording were dropped");
  }
  if (!finished.job) {
    events_.nothing_heard(idle_state(), recordings_->mic_name());
    return;
  }
  pending_.fetch_add(1);
  events_.transcribing(finished.job->command);
  jobs_.push(std::move(*finished.job));
}

void Engine::cancel_recording(const std::string& reason) {
  recordings_->cancel();
  events_.stopped(idle_state(), reason);
}

void Engine::capture_key() {
  MutexLock lock(state_mu_);
  if (need_keys()) {
    TalkKeyState keys = keys_;
    keys.combo.clear();
    keys.capturing = false;
    set_keys(std::move(keys));
    events_.config(settings_.get()->config());
    return;
  }
  if (auto why = parts_.keyboard->capture_unavailable()) {
    events_.error(*why);
    events_.config(settings_.get()->config());
    return;
  }
  set_keys(talk_key_capture(keys_));
}

void Engine::set_keys(TalkKeyState keys) {
  const bool was_recording = keys_.recording;
  keys_ = std::move(keys);
  recording_.store(keys_.recording);
  if (keys_.recording != was_recording) parts_.keyboard->recording(keys_.recording);
}

}  // namespace quibbet
