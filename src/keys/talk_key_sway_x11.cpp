/*
 * Makes sway report presses of the talk key. Each sway name of the hotkey, with and without an
 * added Shift, is bound twice to a "nop" command carrying this object's mark: once for the press
 * and once for the release. A second IPC connection, read only by the listener thread, receives
 * sway's binding events. start() opens both connections, subscribes, binds and starts the thread;
 * change() and listen_for_escape() rebind under mutex_. on_key turns a marked command back into
 * down, up or escape calls on keys_. The destructor unbinds, wakes the thread through the pipe and
 * joins it.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "keys/key_symbols.h"
#include "keys/sway_logic.h"
#include "keys/sway_talk_key.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

// How long any one sway answer or event read may take before the connection is given up.
constexpr std::chrono::milliseconds ANSWER_WAIT{2000};

// sway's names of the modifiers a talk key may hold with its key.
std::optional<std::string_view> sway_modifier(std::string_view part) {
  if (part == "ctrl" || part == "right ctrl") return "Ctrl";
  if (part == "alt" || part == "right alt") return "Mod1";
  if (part == "shift" || part == "right shift") return "Shift";
  if (part == "left windows" || part == "right windows") return "Mod4";
  return std::nullopt;
}

}  // namespace

std::vector<SwayBinding> sway_bindings(std::string_view hotkey, std::string* why) {
  const std::optional<ShortcutParts> cut = shortcut_parts(hotkey, "sway binds", why);
  if (!cut) return {};
  std::string modifiers;
  // Each modifier becomes sway's name plus "+"; for example, ctrl and alt give "Ctrl+Mod1+".
  for (std::string_view part : cut->modifiers) modifiers += std::string(*sway_modifier(part)) + "+";
  const std::string_view key = cut->key;
  const std::vector<uint32_t>& keysyms = cut->keysyms;
  const bool has_shift = cut->has_shift;
  std::vector<SwayBinding> bindings;
  for (uint32_t keysym : keysyms) {
    char name[64];
    // A keysym xkb cannot name is skipped rather than bound.
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) continue;
    bindings.push_back({modifiers + name, false});
    // Without Shift in the hotkey, a second binding is added with Shift in front and flagged
    // shift=true, so the key is still heard while Shift is held; ctrl+a gives "Ctrl+a" and
    // "Shift+Ctrl+a".
    if (!has_shift) bindings.push_back({"Shift+" + modifiers + name, true});
  }
  // Only the case where every keysym lacked a name is explained here; when shortcut_parts fails,
  // it has already filled why.
  if (bindings.empty() && why) *why = "sway has no name for the key '" + std::string(key) + "'";
  return bindings;
}

SwayTalkKey::~SwayTalkKey() {
  {
    std::lock_guard lock(mutex_);
    // Unbinding needs an open command connection; a failed answer in run_sway_command resets
    // commands_, and then nothing is unbound.
    if (commands_) {
      remove_bindings();
      if (escape_) run_sway_command("unbindsym --no-repeat Escape");
    }
  }
  if (listener_.joinable()) {
    char byte = 0;
    // One byte on the wake pipe makes poll in start_listening return, which ends the thread; a
    // write cut short by a signal is retried.
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool SwayTalkKey::run_sway_command(const std::string& command) {
  if (!commands_) return false;
  auto answer = commands_->request(SwayIpc::RUN_COMMAND, command, ANSWER_WAIT);
  if (!answer) {
    commands_.reset();  // a half-read answer leaves the connection unusable
    return false;
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, and is_array rejects that.
  // Only the first command's success is checked.
  auto results = nlohmann::json::parse(*answer, nullptr, false);
  return results.is_array() && !results.empty() && results[0].is_object() &&
         results[0].value("success", false);
}

// Called with mutex_ held. Each binding becomes a press binding (--no-repeat, action down) and a
// release binding (--release, action up). Only the ones sway accepted go into bound_, so
// remove_bindings unbinds exactly those.
void SwayTalkKey::add_bindings() {
  std::string why;
  const auto bindings = sway_bindings(hotkey_, &why);
  if (bindings.empty()) {
    // An empty hotkey binds nothing and says nothing.
    if (!hotkey_.empty()) {
      std::fprintf(stderr, "The talk key '%s' can't be heard on sway: %s\n", hotkey_.c_str(), why.c_str());
    }
    return;
  }
  for (const auto& binding : bindings) {
    const std::string shift = binding.shift ? " 1" : " 0";
    for (const auto& [flags, action] :
         {std::pair<std::string, std::string>{"--no-repeat", "down"}, {"--release", "up"}}) {
      const std::string binding_line = flags + " " + binding.keys;
      if (run_sway_command("bindsym " + binding_line + " nop " + mark_ + " " + action + shift)) {
        bound_.push_back(binding_line);
      } else {
        std::fprintf(stderr, "sway refused the binding '%s' for the talk key\n", binding_line.c_str());
      }
    }
  }
}

void SwayTalkKey::remove_bindings() {
  // Unbinds with the same flags and keys used to bind. Failures are ignored and the list is
  // cleared regardless.
  for (const auto& binding_line : bound_) run_sway_command("unbindsym " + binding_line);
  bound_.clear();
}

void SwayTalkKey::start(Push push, const std::string& hotkey) {
  std::string error;
  auto commands = SwayIpc::connect(&error);
  // The second connection is tried only when the first succeeded, so error keeps the first
  // failure's message.
  auto events = commands ? SwayIpc::connect(&error) : std::nullopt;
  if (!commands || !events) throw std::runtime_error("Cannot hear the talk key on sway: " + error);
  auto subscribed = events->request(SwayIpc::SUBSCRIBE, R"(["binding"])", ANSWER_WAIT);
  if (!subscribed || nlohmann::json::parse(*subscribed, nullptr, false).value("success", false) != true) {
    throw std::runtime_error("Cannot hear the talk key on sway: it refused to report its bindings");
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("Cannot hear the talk key on sway: no pipe");
  // Our bindings among any others: this process's, and this object's should a process hold several.
  static std::atomic<unsigned> objects{0};
  // For example "quibbet-talk-1234-0"; on_key ignores any binding whose second word differs.
  mark_ = "quibbet-talk-" + std::to_string(getpid()) + "-" + std::to_string(objects++);
  keys_.emplace(std::move(push));
  events_ = std::move(events);
  {
    std::lock_guard lock(mutex_);
    commands_ = std::move(commands);
    // An empty hotkey keeps whatever change() stored before start.
    if (!hotkey.empty()) hotkey_ = hotkey;
    started_ = true;
    add_bindings();
  }
  // The thread starts last because start_listening reads events_ and keys_ without the lock.
  listener_ = std::thread([this] { start_listening(); });
}

void SwayTalkKey::change(const std::string& hotkey) {
  std::lock_guard lock(mutex_);
  hotkey_ = hotkey;
  // Before start the hotkey is only remembered; start() binds it.
  if (!started_) return;
  remove_bindings();
  add_bindings();
}

void SwayTalkKey::listen_for_escape(bool on) {
  std::lock_guard lock(mutex_);
  if (!started_ || on == escape_) return;
  if (on) {
    // escape_ becomes true only when sway accepted the binding, so a refused binding is retried on
    // the next call.
    escape_ = run_sway_command("bindsym --no-repeat Escape nop " + mark_ + " escape 0");
  } else {
    run_sway_command("unbindsym --no-repeat Escape");
    escape_ = false;
  }
}

void SwayTalkKey::start_listening() {
  for (;;) {
    pollfd fds[2] = {{events_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A byte on the wake pipe, or a poll error, ends the thread.
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    auto message = events_->read(ANSWER_WAIT);
    if (!message) return;  // sway went away: nothing more will be heard
    if (message->type == SwayIpc::BINDING_EVENT) on_key(message->payload);
  }
}

void SwayTalkKey::on_key(const std::string& payload) {
  const auto event = nlohmann::json::parse(payload, nullptr, false);
  if (!event.is_object() || !event.contains("binding") || !event["binding"].is_object()) return;
  const std::string command = event["binding"].value("command", "");
  const std::vector<std::string_view> words = split(command, ' ');
  // Only four-word commands with this object's mark count; "nop quibbet-talk-1234-0 down 1" gives
  // action down with shift true.
  if (words.size() != 4 || words[0] != "nop" || words[1] != mark_) return;
  const std::string_view action = words[2];
  const bool shift = words[3] == "1";

  if (action == "escape") {
    keys_->escape();
  } else if (action == "down") {
    // A key pressed during the hold keeps sway from running the release binding: down() lets go first.
    std::string hotkey;
    {
      // hotkey_ is copied under the lock because change() may rewrite it from another thread.
      std::lock_guard lock(mutex_);
      hotkey = hotkey_;
    }
    keys_->down(hotkey, shift);
  } else if (action == "up") {
    keys_->up();
  }
}

}  // namespace quibbet
