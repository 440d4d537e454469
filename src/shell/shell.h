// The shell's half of the engine's protocol: what it does with each event.
//
// Dictation: a `text` goes on the clipboard (and, for terminals that paste PRIMARY, on PRIMARY too),
// "paste" goes to the engine, and what the selections held before comes back once the application
// has read the text (or a time-out after `pasted` passed). Only a read after `pasted`, by a client that
// had not read before it, counts: a clipboard-history tool reads the moment the shell takes the
// clipboard, long before the application asks. Command mode: on `command` the shell keeps
// the clipboard, sends "copy", waits for `copied` and for the application to take the clipboard,
// reads the selection and sends "rewrite"; the answer is pasted over the selection like a dictation,
// an `error` leaves the selection alone, and the clipboard is given back either way. An `error`, or no
// `copied` within COPIED_TIMEOUT, ends the command before its rewrite.
//
// What the clipboard held is read when a recording starts (in the background), and used at the paste
// when nobody took the clipboard meanwhile.
//
// One paste or command runs at a time; texts and commands that arrive meanwhile wait their turn.
// Everything runs on the caller's thread: on_event for each event, tick() whenever time passes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/screen.h"
#include "shell/selections.h"
#include "shell/tray.h"

namespace quibbet::shell {

using Json = nlohmann::ordered_json;

struct ShellParts {
  std::function<void(const Json& command)> send;  // a command to the engine
  Selections* selections = nullptr;
  std::function<std::string()> front_exe;         // executable name of the application in front
  Screen* screen = nullptr;
  std::function<void(const std::string& summary, const std::string& body)> notify;
  std::function<double()> clock;                  // seconds
};

class Shell {
 public:
  explicit Shell(ShellParts parts);

  void on_event(const Json& event);
  // Moves on what waits for time (a read that never comes, a copy that takes nothing).
  void tick();
  // True while a paste or a command runs: call tick() often then.
  bool busy() const { return paste_.has_value() || command_.has_value() || !waiting_.empty(); }
  // Gives the selections back at once.
  void finish_now();
  // The engine ended: what it was doing ends now (the selections given back), and what waited for it
  // is shown but not pasted.
  void engine_lost();
  // The shell is going away: the selections given back, then what the clipboard holds handed to the
  // desktop's clipboard manager (at most HAND_OVER_SECONDS).
  void shut_down();
  // The engine stopped and is started again: the icon shows `message` until the new engine loads.
  void engine_trouble(const std::string& message);
  // What the icon shows of the engine: its state and tooltip, the microphones and the one in use.
  // An error stays on the icon until the next recording (or the engine's next start): the engine
  // is back to "ready" at once, and the person should still see that something went wrong.
  TrayView look() const;

  // After `pasted`, how long the selections keep the text for an application that has not read it.
  static constexpr double READ_TIMEOUT = 2.0;
  // After the last read, how long a second read (some applications read twice) may come.
  static constexpr double READ_GRACE = 0.15;
  // After `copied`, how long the application may take to put the selection on the clipboard.
  static constexpr double COPY_TIMEOUT = 1.0;
  // A `pasted` that never comes (the engine is gone or stuck) ends the paste after this.
  static constexpr double PASTE_TIMEOUT = 10.0;
  // A `copied` that never comes ends the command after this.
  static constexpr double COPIED_TIMEOUT = 5.0;
  // A command that expects an answer and has none after this: the person is told the engine hangs.
  static constexpr double ANSWER_WARNING = 3.0;
  // How long the desktop's clipboard manager may take to copy our clipboard when we go away.
  static constexpr double HAND_OVER_SECONDS = 2.0;

 private:
  struct Paste {
    std::string text;
    std::string app;  // executable of the application the text goes to, when the event names it
    std::optional<SelectionContent> clipboard_before;  // given: command mode kept it before "copy"
    SelectionContent primary_before;
    bool primary = false;
    int64_t id = 0;
    double started = 0, pasted_at = -1, last_read_at = -1;
    std::vector<uint64_t> readers_before;  // who had read before `pasted`
    size_t seen[2] = {0, 0};               // readers of each selection looked at
  };
  struct Command {
    std::string instruction, language;
    bool terminal = false;
    SelectionContent clipboard_before;
    uint64_t taken_before = 0;
    double sent_at = 0, copied_at = -1;
    bool rewriting = false;
  };

  void show_status(const Json& e);
  void next_in_chain();
  void start_paste(Paste paste);
  void end_paste();
  void start_command(const Json& e);
  void send_rewrite(const std::string& selection);
  void end_command();
  void watch_reads(double now);
  SelectionContent read_clipboard_before();
  void tell_dropped(const SelectionContent& content, const std::string& where);
  void awaiting(double now);
  void answered();
  void status_line(const std::string& text);
  std::string talk_key() const;
  void show_ready();

  ShellParts parts_;
  std::optional<Paste> paste_;
  std::optional<Command> command_;
  std::deque<Json> waiting_;  // text and command events not started yet
  // The clipboard as it was when the last recording started, used while nobody takes the clipboard:
  // the paste then needn't read it while the person waits, and a slow owner had the recording's time.
  std::future<SelectionContent> early_;
  uint64_t early_taken_ = 0;
  // Since when a command that expects an answer ("paste", "copy") has none; below zero: none waits.
  double awaiting_since_ = -1;
  bool not_answering_ = false;  // the person was told so
  std::string status_;          // the status line as the events last set it
  int64_t next_id_ = 0;
  std::string hotkey_ = "right ctrl";
  std::string mic_;
  TrayState state_ = TrayState::loading;  // as the last status event says
  std::string error_;                     // the error the icon shows; empty: none
  std::string not_answering_text_;        // what the status line says while not_answering_
  std::vector<std::string> mics_;
  bool ready_ = false;  // the last status was "ready"
  bool announced_ = false;
};

}  // namespace quibbet::shell
