/*
 * Carries the shell's side of dictation: engine events become screen, tray and notification
 * output, and dictated text and commands are carried out through the clipboard. Text and command
 * events queue in waiting_, and next_in_chain starts them one at a time, only while no paste or
 * command is in progress. A paste puts the text on the clipboard (and on PRIMARY when the target
 * application pastes from it) and asks the engine to press the paste key. tick() then restores the
 * earlier contents once the application has read them or a time-out passes. A command asks the
 * engine to copy the selection, sends what the copy took with a rewrite request, and pastes the
 * answer over the selection.
 */
#include "shell/shell.h"

#include <algorithm>
#include <cctype>

#include "keys/paste_keys.h"
#include "protocol/words.h"

namespace quibbet::shell {

namespace command = protocol::command;
namespace detail = protocol::detail;
namespace event = protocol::event;
namespace gpu = protocol::gpu;
namespace member = protocol::member;
namespace state = protocol::state;

namespace {

// An empty string when the key is missing or is not a string, so a malformed event never throws
// here.
std::string string_member(const Json& e, std::string_view key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "right ctrl+shift" -> "Right Ctrl+Shift"
std::string key_words(const std::string& key) {
  std::string out = key;
  bool start = true;
  for (char& c : out) {
    if (start && std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
    // start is set from each character after it has been changed, so only the first letter of each
    // word separated by a space or plus becomes a capital; other letters keep their case.
    start = c == ' ' || c == '+';
  }
  return out;
}

// The engine's "GPU unavailable, using CPU (REASON)" where REASON only says that this machine has no
// GPU to use: a fact about the machine, not a fault, shown at every start.
bool no_gpu_here(const std::string& message) {
  const std::string_view text = message;
  // True only when the message begins with GPU_UNAVAILABLE and the rest begins with one of the
  // four plain reasons; any other reason is shown as an error.
  if (!text.starts_with(gpu::GPU_UNAVAILABLE)) return false;
  const std::string_view reason = text.substr(gpu::GPU_UNAVAILABLE.size());
  for (std::string_view plain : {gpu::NO_LOADER, gpu::NO_DRIVER, gpu::NO_DEVICE, gpu::CHECK_SILENT}) {
    if (reason.starts_with(plain)) return true;
  }
  return false;
}

}  // namespace

Shell::Shell(ShellParts parts) : parts_(std::move(parts)) {
  // A missing notify becomes one that does nothing, so every later parts_.notify call can be made
  // without a check.
  if (!parts_.notify) parts_.notify = [](const std::string&, const std::string&) {};
}

std::string Shell::talk_key() const { return key_words(hotkey_); }

void Shell::on_event(const Json& e) {
  const std::string type = string_member(e, member::TYPE);
  if (type == event::STATUS) {
    show_status(e);
  } else if (type == event::LEVEL) {
    if (auto v = e.find(member::V); v != e.end() && v->is_number()) parts_.screen->level(v->get<double>());
  } else if (type == event::TEXT && string_member(e, member::MODE) == detail::COMMAND && command_ && command_->rewriting) {
    // The rewrite's answer goes over the selection; the clipboard kept before "copy" comes back after.
    Paste paste;
    // Taken only while a rewrite is awaited. The clipboard saved before the copy moves into the
    // paste, so end_paste restores it; an empty answer starts no paste, so the clipboard is put
    // back at once.
    paste.text = string_member(e, member::TEXT);
    paste.clipboard_before = std::move(command_->clipboard_before);
    command_.reset();
    parts_.screen->print("\u00bb " + paste.text);
    if (paste.text.empty()) {
      parts_.selections->put_back(Selection::clipboard, *paste.clipboard_before);
    } else {
      start_paste(std::move(paste));
    }
    // With command_ cleared and, for an empty answer, no paste started, the next waiting event can
    // start now.
    next_in_chain();
  } else if (type == event::TEXT || type == event::COMMAND) {
    // Dictated text and commands wait in arrival order; next_in_chain starts the front one only
    // when nothing is in progress.
    waiting_.push_back(e);
    next_in_chain();
  } else if (type == event::PASTED) {
    answered();
    // Only a pasted event whose id matches the paste in progress counts. The readers counted at
    // this moment are kept as readers_before, so watch_reads marks only later reads.
    if (paste_ && e.value(member::ID, Json()) == Json(paste_->id)) {
      paste_->pasted_at = parts_.clock();
      // Whoever read the text so far did so before the paste key reached the application.
      for (Selection s : {Selection::clipboard, Selection::primary}) {
        if (s == Selection::primary && !paste_->primary) continue;
        const std::vector<uint64_t> ids = parts_.selections->readers(s);
        paste_->readers_before.insert(paste_->readers_before.end(), ids.begin(), ids.end());
        paste_->seen[static_cast<int>(s)] = ids.size();
      }
      tick();
    }
  } else if (type == event::COPIED) {
    answered();
    // Only the first copied event for a command starts the wait for the copy; any repeat is
    // ignored.
    if (command_ && command_->copied_at < 0) {
      command_->copied_at = parts_.clock();
      tick();
    }
  } else if (type == event::ERROR_EVENT) {
    const std::string message = string_member(e, member::MESSAGE);
    // Shown only as a note: it neither notifies, nor sets error_, nor ends a command.
    if (no_gpu_here(message)) {
      parts_.screen->print("Note: " + message);
      return;
    }
    parts_.screen->print("Error: " + message);
    parts_.notify("Quibbet", message);
    error_ = message;
    // The rewrite failed: nothing is pasted, the selection stays as it was. Before the rewrite, the
    // copy failed (its key could not be sent, say): no `copied` will come.
    if (command_) {
      end_command();
      next_in_chain();
    }
  } else if (type == event::CONFIG) {
    answered();
    hotkey_ = string_member(e, member::HOTKEY);
    parts_.screen->print("Settings applied: talk key " + talk_key() + ", language " + string_member(e, member::LANGUAGE) +
                         ", AI " + string_member(e, member::AI));
    // The ready line is shown again only when the last status said ready, so a busy status line is
    // not overwritten.
    if (ready_) show_ready();  // with the new talk key
  } else if (type == event::MICS) {
    const std::string current = string_member(e, member::CURRENT);
    mics_.clear();
    if (auto list = e.find(member::LIST); list != e.end() && list->is_array()) {
      for (const Json& name : *list) {
        if (name.is_string()) mics_.push_back(name.get<std::string>());
      }
    }
    // Printed only when the current microphone differs from the last one reported.
    if (current != mic_) parts_.screen->print("Microphone: " + current);
    mic_ = current;
  } else if (type == event::AI) {
    if (e.value(member::READY, false)) {
      parts_.screen->print("AI ready");
    } else if (e.contains(member::DETAIL)) {
      status_line("AI: " + string_member(e, member::DETAIL));
    }
  }
}

void Shell::show_status(const Json& e) {
  const std::string engine_state = string_member(e, member::STATE);
  const Json detail_value = e.value(member::DETAIL, Json());
  const std::string d = detail_value.is_string() ? detail_value.get<std::string>() : "";
  // idle covers thrown-away recordings, nothing heard, and a status without a detail; it decides
  // whether TRANSCRIBING is shown as work or handled as a return to rest below.
  const bool thrown_away = d == detail::CANCELLED || d == detail::SHORTCUT;
  const bool idle = d == detail::NOTHING_HEARD || thrown_away || !e.contains(member::DETAIL);
  ready_ = engine_state == state::READY;
  if (engine_state == state::LOADING) {
    state_ = TrayState::loading;
    error_.clear();
    status_line("Loading: " + d);
  } else if (engine_state == state::RECORDING) {
    state_ = TrayState::recording;
    error_.clear();
    status_line(d == detail::COMMAND ? "Recording a command" : "Recording");
    // While nothing of ours is on the clipboard, what it holds engine_state is what comes back after the
    // paste; reading it engine_state gives a slow owner the recording's time instead of the person's wait.
    if (!busy()) {
      // Reading starts now, and early_taken_ keeps what taken() returns, so read_clipboard_before
      // can tell whether the clipboard changed hands since.
      early_ = parts_.selections->snapshot_later(Selection::clipboard);
      early_taken_ = parts_.selections->taken(Selection::clipboard);
    }
  } else if (engine_state == state::TRANSCRIBING && !idle) {
    state_ = TrayState::transcribing;
    status_line(d == detail::COMMAND ? "Working out the command..." : "Transcribing...");
  } else if (engine_state == state::READY || engine_state == state::TRANSCRIBING) {
    if (e.contains(member::HOTKEY)) hotkey_ = string_member(e, member::HOTKEY);
    if (d == detail::NOTHING_HEARD) {
      parts_.screen->print("Nothing heard from " + string_member(e, member::MIC));
    } else if (thrown_away) {
      parts_.screen->print("Recording thrown away (" + d + ")");
    }
    if (engine_state == state::TRANSCRIBING) {
      state_ = TrayState::transcribing;
      status_line("Transcribing...");
    } else {
      state_ = TrayState::ready;
      show_ready();
      // The ready notification is given once per Shell, and only for a status that carries the
      // hotkey, so talk_key has a value.
      if (!announced_ && e.contains(member::HOTKEY)) {
        announced_ = true;
        parts_.notify("Quibbet is ready", "Tap " + talk_key() + " to dictate, and tap it again when you are done.");
      }
    }
  }
}

void Shell::status_line(const std::string& text) {
  status_ = text;
  // While the engine is not answering, the text is stored but not shown; answered() shows it once
  // the engine answers again.
  if (!not_answering_) parts_.screen->status(text);
}

void Shell::show_ready() {
  status_line("Ready: tap " + talk_key() + " to dictate, tap it again to stop; Shift+" + talk_key() +
                        " for a command");
}

void Shell::next_in_chain() {
  // An empty text is printed and skipped, so the loop moves on to the next event; a started paste
  // or command ends the loop.
  while (!paste_ && !command_ && !waiting_.empty()) {
    Json e = std::move(waiting_.front());
    waiting_.pop_front();
    if (string_member(e, member::TYPE) == event::COMMAND) {
      start_command(e);
    } else {
      const std::string text = string_member(e, member::TEXT);
      parts_.screen->print("\u00bb " + text);
      if (text.empty()) continue;
      Paste paste;
      paste.text = text;
      paste.app = string_member(e, member::APP);
      start_paste(std::move(paste));
    }
  }
}

SelectionContent Shell::read_clipboard_before() {
  Selections& sel = *parts_.selections;
  std::future<SelectionContent> early = std::move(early_);
  // The early snapshot is used only if taken() is unchanged since recording began; otherwise a
  // fresh snapshot is made. early_ is moved out either way, so it serves at most once.
  if (early.valid() && sel.taken(Selection::clipboard) == early_taken_) return early.get();
  return sel.snapshot(Selection::clipboard);
}

void Shell::tell_dropped(const SelectionContent& content, const std::string& where) {
  // Nothing is said when every format was kept; otherwise the dropped formats are joined with
  // commas.
  if (content.dropped.empty()) return;
  std::string formats;
  for (const std::string& target : content.dropped) formats += (formats.empty() ? "" : ", ") + target;
  const std::string message = "What the " + where + " held as " + formats +
                              " could not be kept (its owner refused or was too slow); it will not come back "
                              "after the paste";
  parts_.screen->print("Note: " + message);
  parts_.notify("Quibbet", message);
}

void Shell::start_paste(Paste paste) {
  Selections& clip = *parts_.selections;
  // The paste's own application decides whether PRIMARY is used; with no application named, the
  // front one decides.
  paste.primary = pastes_primary(paste.app.empty() ? parts_.front_exe() : paste.app);
  // A rewrite's paste already carries the clipboard saved before its copy; reading it now would
  // save the copy's result instead.
  if (!paste.clipboard_before) {
    paste.clipboard_before = read_clipboard_before();
    tell_dropped(*paste.clipboard_before, "clipboard");
  }
  if (paste.primary) {
    paste.primary_before = clip.snapshot(Selection::primary);
    tell_dropped(paste.primary_before, "selection");
  }
  const SelectionContent content = text_content(paste.text);
  bool owned = clip.own(Selection::clipboard, content);
  // Both selections are tried even when the clipboard fails; a failure is reported but the paste
  // still goes ahead.
  if (paste.primary) owned = clip.own(Selection::primary, content) && owned;
  if (!owned) parts_.screen->print("Error: the desktop did not let Quibbet put the text on the clipboard");
  // Ids start at 1 and grow, and the engine's pasted event names the id it answers.
  paste.id = ++next_id_;
  paste.started = parts_.clock();
  paste_ = std::move(paste);
  parts_.send(Json{{member::CMD, command::PASTE}, {member::ID, paste_->id}});
  // awaiting keeps the earliest unanswered request, so the warning counts from the first one.
  awaiting(paste_->started);
}

void Shell::watch_reads(double now) {
  for (Selection s : {Selection::clipboard, Selection::primary}) {
    if (s == Selection::primary && !paste_->primary) continue;
    const std::vector<uint64_t> ids = parts_.selections->readers(s);
    size_t& seen = paste_->seen[static_cast<int>(s)];
    // seen holds how many readers were already looked at, so each call checks only the new ones;
    // any reader not in readers_before sets last_read_at.
    for (; seen < ids.size(); ++seen) {
      const auto& before = paste_->readers_before;
      if (std::find(before.begin(), before.end(), ids[seen]) == before.end()) paste_->last_read_at = now;
    }
  }
}

void Shell::awaiting(double now) {
  if (awaiting_since_ < 0) awaiting_since_ = now;
}

void Shell::answered() {
  awaiting_since_ = -1;
  if (!not_answering_) return;
  not_answering_ = false;
  parts_.screen->print("The engine answers again.");
  parts_.screen->status(status_);
}

void Shell::tick() {
  const double now = parts_.clock();
  // The warning is raised once per wait; answered() clears it and prints that the engine answers
  // again.
  if (awaiting_since_ >= 0 && !not_answering_ && now - awaiting_since_ >= ANSWER_WARNING) {
    const std::string message = "The engine is not answering (nothing for " +
                                std::to_string(static_cast<int>(now - awaiting_since_)) + " s)";
    not_answering_text_ = message + "...";
    parts_.screen->status(not_answering_text_);
    parts_.notify("Quibbet", message + ".");
    not_answering_ = true;
  }
  if (paste_) {
    if (paste_->pasted_at >= 0) watch_reads(now);
    const bool read = paste_->last_read_at >= 0 && now - paste_->last_read_at >= READ_GRACE;
    const bool waited = paste_->pasted_at >= 0 && now - paste_->pasted_at >= READ_TIMEOUT;
    // The paste ends when, after the paste key, a new read was followed by READ_GRACE of quiet; or
    // READ_TIMEOUT after the key; or PASTE_TIMEOUT after the start, even if no pasted event came.
    if ((paste_->pasted_at >= 0 && read) || waited || now - paste_->started >= PASTE_TIMEOUT) end_paste();
  }
  if (command_ && !command_->rewriting && command_->copied_at < 0 && now - command_->sent_at >= COPIED_TIMEOUT) {
    parts_.screen->print("Error: the command was given up: the engine did not copy the selection");
    end_command();
  }
  // A change in taken() since the command began shows that the copy took something. send_rewrite
  // sets rewriting, so this runs at most once per command.
  if (command_ && !command_->rewriting && command_->copied_at >= 0) {
    Selections& clip = *parts_.selections;
    if (command_->terminal) {
      // No copy key goes to a terminal; what is selected there is PRIMARY.
      send_rewrite(clip.read_text(Selection::primary).value_or(""));
    } else if (clip.taken(Selection::clipboard) != command_->taken_before) {
      send_rewrite(clip.read_text(Selection::clipboard).value_or(""));
    } else if (now - command_->copied_at >= COPY_TIMEOUT) {
      send_rewrite("");  // the copy took nothing: nothing was selected
    }
  }
  // An ended paste or command frees the chain, so waiting events may start.
  next_in_chain();
}

void Shell::end_paste() {
  Paste done = std::move(*paste_);
  // paste_ is cleared before the restore, so no further tick sees this paste.
  paste_.reset();
  Selections& clip = *parts_.selections;
  clip.restore(Selection::clipboard, *done.clipboard_before);
  if (done.primary) clip.restore(Selection::primary, done.primary_before);
}

void Shell::start_command(const Json& e) {
  Command c;
  c.instruction = string_member(e, member::INSTRUCTION);
  c.language = string_member(e, member::LANGUAGE);
  parts_.screen->print("Command: " + c.instruction);
  // Any front application whose paste keys are not ctrl+v is treated as a terminal, and its
  // selection is read from PRIMARY with no copy.
  c.terminal = linux_paste_keys(parts_.front_exe()) != "ctrl+v";
  c.clipboard_before = read_clipboard_before();
  tell_dropped(c.clipboard_before, "clipboard");
  // Taken after the snapshot, so tick can tell from taken() whether the copy replaced the
  // clipboard.
  c.taken_before = parts_.selections->taken(Selection::clipboard);
  c.sent_at = parts_.clock();
  command_ = std::move(c);
  parts_.send(Json{{member::CMD, command::COPY}});
  awaiting(command_->sent_at);
}

void Shell::send_rewrite(const std::string& selection) {
  command_->rewriting = true;
  parts_.send(Json{{member::CMD, command::REWRITE},
                   {member::INSTRUCTION, command_->instruction},
                   {member::SELECTION, selection},
                   {member::LANGUAGE, command_->language}});
}

void Shell::end_command() {
  // The copy put the application's selection on the clipboard; the user's clipboard comes back.
  parts_.selections->put_back(Selection::clipboard, command_->clipboard_before);
  command_.reset();
}

void Shell::finish_now() {
  if (paste_) end_paste();
  if (command_) end_command();
}

void Shell::engine_lost() {
  finish_now();
  // Texts that were never pasted are printed with a note. The queue, early snapshot and warning
  // state are then dropped, without the "answers again" message.
  for (const Json& e : waiting_) {
    if (string_member(e, member::TYPE) == event::TEXT && !string_member(e, member::TEXT).empty()) {
      parts_.screen->print("\u00bb " + string_member(e, member::TEXT) + " (not pasted: the engine stopped)");
    }
  }
  waiting_.clear();
  early_ = {};
  awaiting_since_ = -1;
  not_answering_ = false;
  ready_ = false;
}

void Shell::engine_trouble(const std::string& message) { error_ = message; }

TrayView Shell::look() const {
  TrayView view;
  // A silent engine is shown first, then the last error, then the state from the last status.
  if (not_answering_) {
    view.state = TrayState::error;
    view.tooltip = not_answering_text_;
  } else if (!error_.empty()) {
    view.state = TrayState::error;
    view.tooltip = "Error: " + error_;
  } else {
    view.state = state_;
    view.tooltip = status_;
  }
  view.mics = mics_;
  view.mic = mic_;
  return view;
}

void Shell::shut_down() {
  finish_now();
  Selections& sel = *parts_.selections;
  // hand_over is called only when the clipboard is still Quibbet's after finish_now has restored
  // what it could.
  if (sel.ours(Selection::clipboard)) sel.hand_over(HAND_OVER_SECONDS);
}

}  // namespace quibbet::shell
