#include "shell/shell.h"

#include <cctype>

#include "keys/paste_keys.h"

namespace quibbet::shell {

namespace {

std::string _str(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "right ctrl+shift" -> "Right Ctrl+Shift"
std::string _key_words(const std::string& key) {
  std::string out = key;
  bool start = true;
  for (char& c : out) {
    if (start && std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
    start = c == ' ' || c == '+';
  }
  return out;
}

}  // namespace

Shell::Shell(ShellParts parts) : parts_(std::move(parts)) {
  if (!parts_.notify) parts_.notify = [](const std::string&, const std::string&) {};
}

std::string Shell::_talk_key() const { return _key_words(hotkey_); }

void Shell::on_event(const Json& e) {
  const std::string type = _str(e, "type");
  if (type == "status") {
    _status(e);
  } else if (type == "level") {
    if (auto v = e.find("v"); v != e.end() && v->is_number()) parts_.screen->level(v->get<double>());
  } else if (type == "text" && _str(e, "mode") == "command" && command_ && command_->rewriting) {
    // The rewrite's answer goes over the selection; the clipboard kept before "copy" comes back after.
    Paste paste;
    paste.text = _str(e, "text");
    paste.clipboard_before = std::move(command_->clipboard_before);
    command_.reset();
    parts_.screen->print("\u00bb " + paste.text);
    if (paste.text.empty()) {
      parts_.clipboard->put_back(Selection::clipboard, *paste.clipboard_before);
    } else {
      _start_paste(std::move(paste));
    }
    _next();
  } else if (type == "text" || type == "command") {
    waiting_.push_back(e);
    _next();
  } else if (type == "pasted") {
    if (paste_ && e.value("id", Json()) == Json(paste_->id)) {
      paste_->pasted_at = parts_.clock();
      tick();
    }
  } else if (type == "copied") {
    if (command_ && command_->copied_at < 0) {
      command_->copied_at = parts_.clock();
      tick();
    }
  } else if (type == "error") {
    const std::string message = _str(e, "message");
    parts_.screen->print("Error: " + message);
    parts_.notify("Quibbet", message);
    // The rewrite failed: nothing is pasted, the selection stays as it was.
    if (command_ && command_->rewriting) _end_command();
  } else if (type == "config") {
    hotkey_ = _str(e, "hotkey");
    parts_.screen->print("Settings applied: talk key " + _talk_key() + ", language " + _str(e, "language") +
                         ", AI " + _str(e, "ai"));
    if (ready_) _show_ready();  // with the new talk key
  } else if (type == "mics") {
    const std::string current = _str(e, "current");
    if (current != mic_) parts_.screen->print("Microphone: " + current);
    mic_ = current;
  } else if (type == "ai") {
    if (e.value("ready", false)) {
      parts_.screen->print("AI ready");
    } else if (e.contains("detail")) {
      parts_.screen->status("AI: " + _str(e, "detail"));
    }
  }
}

void Shell::_status(const Json& e) {
  const std::string state = _str(e, "state");
  const Json detail = e.value("detail", Json());
  const std::string d = detail.is_string() ? detail.get<std::string>() : "";
  const bool idle = d == "nothing heard" || d == "cancelled" || d == "shortcut" || !e.contains("detail");
  ready_ = state == "ready";
  if (state == "loading") {
    parts_.screen->status("Loading: " + d);
  } else if (state == "recording") {
    parts_.screen->status(d == "command" ? "Recording a command" : "Recording");
  } else if (state == "transcribing" && !idle) {
    parts_.screen->status(d == "command" ? "Working out the command..." : "Transcribing...");
    if (d != "command" && !busy()) {
      early_ = parts_.clipboard->snapshot(Selection::clipboard);
      early_taken_ = parts_.clipboard->taken(Selection::clipboard);
    }
  } else if (state == "ready" || state == "transcribing") {
    if (e.contains("hotkey")) hotkey_ = _str(e, "hotkey");
    if (d == "nothing heard") {
      parts_.screen->print("Nothing heard from " + _str(e, "mic"));
    } else if (d == "cancelled" || d == "shortcut") {
      parts_.screen->print("Recording thrown away (" + d + ")");
    }
    if (state == "transcribing") {
      parts_.screen->status("Transcribing...");
    } else {
      _show_ready();
      if (!announced_ && e.contains("hotkey")) {
        announced_ = true;
        parts_.notify("Quibbet is ready", "Tap " + _talk_key() + " to dictate, and tap it again when you are done.");
      }
    }
  }
}

void Shell::_show_ready() {
  parts_.screen->status("Ready: tap " + _talk_key() + " to dictate, tap it again to stop; Shift+" + _talk_key() +
                        " for a command");
}

void Shell::_next() {
  while (!paste_ && !command_ && !waiting_.empty()) {
    Json e = std::move(waiting_.front());
    waiting_.pop_front();
    if (_str(e, "type") == "command") {
      _start_command(e);
    } else {
      const std::string text = _str(e, "text");
      parts_.screen->print("\u00bb " + text);
      if (text.empty()) continue;
      Paste paste;
      paste.text = text;
      paste.app = _str(e, "app");
      _start_paste(std::move(paste));
    }
  }
}

void Shell::_start_paste(Paste paste) {
  Clipboard& clip = *parts_.clipboard;
  paste.primary = pastes_primary(paste.app.empty() ? parts_.front_exe() : paste.app);
  if (!paste.clipboard_before && early_ && clip.taken(Selection::clipboard) == early_taken_) {
    paste.clipboard_before = std::move(early_);
  }
  early_.reset();
  if (!paste.clipboard_before) paste.clipboard_before = clip.snapshot(Selection::clipboard);
  if (paste.primary) paste.primary_before = clip.snapshot(Selection::primary);
  const SelectionContent content = text_content(paste.text);
  bool owned = clip.own(Selection::clipboard, content);
  if (paste.primary) owned = clip.own(Selection::primary, content) && owned;
  if (!owned) parts_.screen->print("Error: the X server did not let Quibbet put the text on the clipboard");
  paste.id = ++next_id_;
  paste.started = parts_.clock();
  paste_ = std::move(paste);
  paste_->reads_seen = _reads();
  parts_.send(Json{{"cmd", "paste"}, {"id", paste_->id}});
}

uint64_t Shell::_reads() const {
  const Clipboard& clip = *parts_.clipboard;
  return clip.reads(Selection::clipboard) + (paste_ && paste_->primary ? clip.reads(Selection::primary) : 0);
}

void Shell::tick() {
  const double now = parts_.clock();
  if (paste_) {
    const uint64_t reads = _reads();
    if (reads != paste_->reads_seen) {
      paste_->reads_seen = reads;
      paste_->last_read_at = now;
    }
    const bool read = paste_->last_read_at >= 0 && now - paste_->last_read_at >= READ_GRACE;
    const bool waited = paste_->pasted_at >= 0 && now - paste_->pasted_at >= READ_TIMEOUT;
    if ((paste_->pasted_at >= 0 && read) || waited || now - paste_->started >= PASTE_TIMEOUT) _end_paste();
  }
  if (command_ && !command_->rewriting && command_->copied_at >= 0) {
    Clipboard& clip = *parts_.clipboard;
    if (command_->terminal) {
      // No copy key goes to a terminal; what is selected there is PRIMARY.
      _send_rewrite(clip.read_text(Selection::primary).value_or(""));
    } else if (clip.taken(Selection::clipboard) != command_->taken_before) {
      _send_rewrite(clip.read_text(Selection::clipboard).value_or(""));
    } else if (now - command_->copied_at >= COPY_TIMEOUT) {
      _send_rewrite("");  // the copy took nothing: nothing was selected
    }
  }
  _next();
}

void Shell::_end_paste() {
  Paste done = std::move(*paste_);
  paste_.reset();
  Clipboard& clip = *parts_.clipboard;
  clip.restore(Selection::clipboard, *done.clipboard_before);
  if (done.primary) clip.restore(Selection::primary, done.primary_before);
}

void Shell::_start_command(const Json& e) {
  Command c;
  c.instruction = _str(e, "instruction");
  c.language = _str(e, "language");
  parts_.screen->print("Command: " + c.instruction);
  c.terminal = linux_paste_keys(parts_.front_exe()) != "ctrl+v";
  Clipboard& clip = *parts_.clipboard;
  c.clipboard_before = clip.snapshot(Selection::clipboard);
  c.taken_before = clip.taken(Selection::clipboard);
  command_ = std::move(c);
  parts_.send(Json{{"cmd", "copy"}});
}

void Shell::_send_rewrite(const std::string& selection) {
  command_->rewriting = true;
  parts_.send(Json{{"cmd", "rewrite"},
                   {"instruction", command_->instruction},
                   {"selection", selection},
                   {"language", command_->language}});
}

void Shell::_end_command() {
  // The copy put the application's selection on the clipboard; the user's clipboard comes back.
  parts_.clipboard->put_back(Selection::clipboard, command_->clipboard_before);
  command_.reset();
}

void Shell::finish_now() {
  if (paste_) _end_paste();
  if (command_) _end_command();
}

}  // namespace quibbet::shell
