/*
 * Hears the talk key through the desktop portal's GlobalShortcuts interface on the session bus.
 * start() opens the bus, matches Response and shortcut signals and starts run() on its own thread,
 * which owns the bus from then on: it creates a session, binds the "talk" and "command" shortcuts
 * with request(), and turns Activated/Deactivated into down/up calls. change() stores a new key,
 * sets changed_ and writes to a non-blocking wake pipe so run() rebinds; the destructor closes the
 * pipe's write end to stop it. The hotkey, changed_, session_ and bound_ are shared under mutex_.
 */
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "keys/key_symbols.h"
#include "keys/portal_talk_key.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

constexpr const char* SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PATH = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
// Long enough for the bus to start the portal on first use; the answers that wait on the person
// come as signals, not replies.
constexpr uint64_t CALL_TIMEOUT_US = 10'000'000;

// The shortcuts syntax's names of the modifiers a talk key may hold with its key.
std::optional<std::string_view> portal_modifier(std::string_view part) {
  // Side does not matter in the portal's syntax, so left and right keys give the same name.
  if (part == "ctrl" || part == "right ctrl") return "CTRL";
  if (part == "alt" || part == "right alt") return "ALT";
  if (part == "shift" || part == "right shift") return "SHIFT";
  if (part == "left windows" || part == "right windows") return "LOGO";
  return std::nullopt;
}

std::string bus_error(int code, const sd_bus_error& error) {
  return error.message ? error.message : std::strerror(-code);
}

// Reads an a{sv}, calling `field` with each key while the message stands at its variant; `field`
// reads the variant or returns false to have it skipped.
int read_vardict(sd_bus_message* m, const std::function<bool(std::string_view, sd_bus_message*)>& field) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Each dict entry is entered, its key read, its variant read by `field` or skipped, and the
  // entry left; the loop ends when entering gives 0 at the array's end.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (!field(key, m) && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// A variant holding a string or an object path, read; none for any other type.
std::optional<std::string> read_string_variant(sd_bus_message* m) {
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 || !contents) return std::nullopt;
  const std::string type = contents;
  // Object paths are accepted too, since a session handle may be sent as either type.
  if (type != "s" && type != "o") return std::nullopt;
  const char* value = nullptr;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0 || sd_bus_message_read(m, type.c_str(), &value) < 0 ||
      sd_bus_message_exit_container(m) < 0) {
    return std::nullopt;
  }
  return std::string(value);
}

// Unique per process and call, e.g. "quibbet_1234_3", for both request and session tokens.
std::string token() {
  static std::atomic<unsigned> made{0};
  return "quibbet_" + std::to_string(getpid()) + "_" + std::to_string(made++);
}

const char* response_meaning(uint32_t code) {
  // Code 1 is a cancel; every other non-zero code, including the 2 used for an unreadable answer,
  // is a failure. 0 never reaches here.
  return code == 1 ? "the request was cancelled" : "the request failed";
}

}  // namespace

// Worked example: "ctrl+f9" gives modifiers "CTRL+" and the symbol name "F9", so talk asks for
// "CTRL+F9" and command for "CTRL+SHIFT+F9". A talk key that already holds Shift gets no command
// shortcut.
std::vector<PortalShortcut> portal_shortcuts(std::string_view hotkey, std::string* why) {
  const std::optional<ShortcutParts> cut = shortcut_parts(hotkey, "a desktop shortcut is", why);
  if (!cut) return {};
  std::string modifiers;
  for (std::string_view part : cut->modifiers) modifiers += std::string(*portal_modifier(part)) + "+";
  const bool has_shift = cut->has_shift;
  // A trigger names one key: the first symbol the key types (the one the person's layout most
  // likely has on it).
  char name[64] = "";
  for (uint32_t keysym : cut->keysyms) {
    if (xkb_keysym_get_name(keysym, name, sizeof name) > 0) break;
    // Cleared after each failed lookup, so only a name that was really written survives the loop.
    name[0] = '\0';
  }
  if (!*name) {
    if (why) *why = "there is no key called '" + std::string(cut->key) + "'";
    return {};
  }
  std::vector<PortalShortcut> shortcuts{{"talk", "Talk: dictate while held, or tap to start and stop",
                                         modifiers + name}};
  if (!has_shift) {
    shortcuts.push_back({"command", "Talk with Shift: a spoken command", modifiers + "SHIFT+" + name});
  }
  return shortcuts;
}

// The thread is joined before the session is closed and the bus released, since the thread uses
// the bus until then.
PortalTalkKey::~PortalTalkKey() {
  if (thread_.joinable()) {
    // The closed write end wakes the thread for good.
    close(wake_[1]);
    wake_[1] = -1;
    thread_.join();
  }
  if (bus_) {
    close_session();
    sd_bus_flush_close_unref(bus_);
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Opens a short-lived bus connection of its own, so it can run before start() or from run();
// reading the interface's version property succeeds only when the portal offers global shortcuts.
bool PortalTalkKey::offered(std::string* why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    if (why) *why = std::string("no session bus (") + std::strerror(-r) + ")";
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  uint32_t version = 0;
  r = sd_bus_get_property_trivial(bus, SERVICE, PATH, INTERFACE, "version", &error, 'u', &version);
  if (r < 0 && why) *why = bus_error(r, error);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

void PortalTalkKey::start(Push push, Say say, const std::string& hotkey, const std::string& otherwise) {
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    bus_ = nullptr;
    throw std::runtime_error(std::string("Cannot reach the desktop's shortcuts portal: no session bus (") +
                             std::strerror(-r) + ")");
  }
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique) {
    // The portal names a caller's request and session objects after its unique name: ":1.42" is "1_42".
    for (const char* c = unique + (*unique == ':'); *c; ++c) sender_ += *c == '.' ? '_' : *c;
  }
  auto on_response = [](sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<PortalTalkKey*>(self)->on_response(message);
    return 0;
  };
  auto on_shortcut = [](sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<PortalTalkKey*>(self)->on_shortcut(message);
    return 0;
  };
  // Response signals from any request object, and every signal of the shortcuts interface on the
  // portal's path; the handlers filter them further.
  if (sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, REQUEST_INTERFACE, "Response", on_response, this) < 0 ||
      sd_bus_match_signal(bus_, nullptr, nullptr, PATH, INTERFACE, nullptr, on_shortcut, this) < 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    throw std::runtime_error("Cannot follow the desktop's shortcuts portal on the session bus");
  }
  say_ = std::move(say);
  otherwise_ = otherwise;
  keys_.emplace(std::move(push));
  {
    std::lock_guard lock(mutex_);
    if (!hotkey.empty()) hotkey_ = hotkey;
    // changed_ makes run() bind at once when a key is already known; with none it waits for
    // change().
    changed_ = !hotkey_.empty();
  }
  thread_ = std::thread([this] { run(); });
}

void PortalTalkKey::change(const std::string& hotkey) {
  std::lock_guard lock(mutex_);
  // The same key again does nothing, so no new session or dialog is asked for.
  if (hotkey == hotkey_) return;
  hotkey_ = hotkey;
  changed_ = true;
  // Before start() the pipe does not exist; run() then picks the key up through changed_.
  if (wake_[1] >= 0) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

bool PortalTalkKey::bound() {
  std::lock_guard lock(mutex_);
  return bound_;
}

void PortalTalkKey::run() {
  for (;;) {
    std::optional<std::string> hotkey;
    {
      std::lock_guard lock(mutex_);
      // changed_ is cleared under the same lock, so a change() arriving during bind() is handled
      // on the next pass.
      if (changed_) hotkey = hotkey_;
      changed_ = false;
    }
    if (hotkey) {
      close_session();
      keys_->up();  // a key held under the old shortcuts is let go
      // bind() returns false only when the portal cannot be used or the object is stopping; the
      // thread then ends.
      if (!bind(*hotkey)) return;
    }
    if (!wait_once()) return;
  }
}

// Processes queued bus messages, then waits for the bus, the wake pipe or the bus's own timeout.
// False ends the thread: the bus failed, poll() failed for a reason other than EINTR, or the
// pipe's write end was closed.
bool PortalTalkKey::wait_once() {
  int r;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0) return false;  // the bus went away: nothing more will be heard
  // Returning before poll() lets request()'s loop end without waiting for another message.
  if (!waiting_for_.empty() && response_) return true;  // the awaited answer came: no need to wait
  uint64_t until = 0;
  int timeout = -1;
  if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    timeout = until > now_us ? static_cast<int>((until - now_us + 999) / 1000) : 0;
  }
  pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_[0], POLLIN, 0}};
  const int ready = poll(fds, 2, timeout);
  // EINTR returns true so the caller loops and waits again.
  if (ready < 0) return errno == EINTR;
  if (fds[1].revents & (POLLIN | POLLHUP)) {
    char bytes[16];
    // Up to 16 wake bytes are drained; on an empty non-blocking pipe read() fails and the wait
    // simply continues.
    const ssize_t got = read(wake_[0], bytes, sizeof bytes);
    if (got == 0) return false;  // the write end is closed: the object goes away
  }
  return true;
}

// Calls `method`, then runs wait_once() until the matching Response arrives; gives its code (0 on
// success) or none when the call fails or the thread is stopping, with `why` set. `append` adds
// the method's own arguments; a non-empty `session_token` adds session_handle_token to the
// options. Runs only on the thread that owns the bus.
std::optional<uint32_t> PortalTalkKey::request(const char* method,
                                               const std::function<int(sd_bus_message*)>& append,
                                               const std::string& session_token, std::string* why) {
  const std::string handle_token = token();
  // The Response may come before the call's reply: the path it comes on is known in advance.
  waiting_for_ = std::string(PATH) + "/request/" + sender_ + "/" + handle_token;
  // Cleared before the call, so a Response left over from an earlier request cannot end this one.
  response_.reset();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, SERVICE, PATH, INTERFACE, method);
  if (r >= 0) r = append(call);
  // Every method's options come last and carry the token; CreateSession's name the session too.
  if (r >= 0 && session_token.empty()) {
    r = sd_bus_message_append(call, "a{sv}", 1, "handle_token", "s", handle_token.c_str());
  } else if (r >= 0) {
    r = sd_bus_message_append(call, "a{sv}", 2, "handle_token", "s", handle_token.c_str(), "session_handle_token",
                              "s", session_token.c_str());
  }
  if (r >= 0) r = sd_bus_call(bus_, call, CALL_TIMEOUT_US, &error, &reply);
  const char* handle = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &handle);
  // A portal older than handle_token answers with a path of its own choosing.
  if (r >= 0 && handle && waiting_for_ != handle && !response_) waiting_for_ = handle;
  if (r < 0 && why) *why = bus_error(r, error);
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (r < 0) return std::nullopt;
  while (!response_) {
    if (!wait_once()) {
      if (why) *why = "stopped";
      return std::nullopt;
    }
  }
  waiting_for_.clear();
  return response_;
}

// Only the awaited request's Response counts. The code is stored whatever it is, but results are
// read only on success: the session handle under the lock, and the bound shortcut ids with their
// trigger descriptions.
void PortalTalkKey::on_response(sd_bus_message* message) {
  if (waiting_for_.empty() || waiting_for_ != sd_bus_message_get_path(message)) return;
  uint32_t code = 2;
  if (sd_bus_message_read(message, "u", &code) < 0) code = 2;
  response_ = code;
  if (code != 0) return;
  read_vardict(message, [&](std::string_view key, sd_bus_message* m) {
    if (key == "session_handle") {
      auto handle = read_string_variant(m);
      if (!handle) return false;
      std::lock_guard lock(mutex_);
      session_ = *handle;
      return true;
    }
    if (key != "shortcuts" || sd_bus_message_enter_container(m, 'v', "a(sa{sv})") < 0) return false;
    // Every shortcuts answer replaces the ids and triggers of the previous one.
    bound_ids_.clear();
    triggers_.clear();
    if (sd_bus_message_enter_container(m, 'a', "(sa{sv})") >= 0) {
      while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) < 0) break;
        bound_ids_.push_back(id);
        read_vardict(m, [&](std::string_view field, sd_bus_message* inner) {
          if (field != "trigger_description") return false;
          auto described = read_string_variant(inner);
          if (!described) return false;
          // Descriptions are joined as "talk: Ctrl+F9, command: Shift+Ctrl+F9"; empty ones are
          // left out.
          if (!described->empty()) triggers_ += std::string(triggers_.empty() ? "" : ", ") + id + ": " + *described;
          return true;
        });
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return true;
  });
}

void PortalTalkKey::on_shortcut(sd_bus_message* message) {
  const std::string_view member = sd_bus_message_get_member(message);
  if (member != "Activated" && member != "Deactivated") return;
  const char* session = nullptr;
  const char* id = nullptr;
  // Activated and Deactivated carry the session's object path, then the shortcut's id.
  if (sd_bus_message_read(message, "os", &session, &id) < 0) return;
  {
    std::lock_guard lock(mutex_);
    // Another session's shortcut, or one of a session already replaced.
    if (!bound_ || session_ != session) return;
  }
  const std::string_view name = id;
  if (name != "talk" && name != "command") return;
  if (member == "Activated") {
    // bound_hotkey_ is written and read only on the portal thread, so it needs no lock.
    keys_->down(bound_hotkey_, name == "command");
  } else {
    keys_->up();
  }
}

// True keeps run() waiting for another talk key; false stops it. Creates a session, binds the
// shortcuts in it and accepts the result only when "talk" is among the bound ids, reporting each
// outcome through say_.
bool PortalTalkKey::bind(const std::string& hotkey) {
  std::string why;
  const auto shortcuts = portal_shortcuts(hotkey, &why);
  if (shortcuts.empty()) {
    say_("The talk key '" + hotkey + "' can't be a desktop shortcut: " + why);
    return true;  // a later talk key may be one
  }
  // An absent portal, or one without global shortcuts (before GNOME 48), answers the version at once.
  if (!offered(&why)) {
    say_("The desktop offers no global shortcuts portal (" + why + "): " + otherwise_);
    return false;
  }
  auto code = request("CreateSession", [](sd_bus_message*) { return 0; }, token(), &why);
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  // A success without a session handle is treated as a failed request, code 2.
  if (code && *code == 0 && session.empty()) {
    code = 2;
  }
  if (!code || *code != 0) {
    // "stopped" is set by request() when the object is going away; that is not reported.
    if (why == "stopped") return false;
    say_("The desktop's global shortcuts portal made no session (" + (code ? response_meaning(*code) : why) +
         "): " + otherwise_);
    return false;
  }
  // Cleared again here, so ids from an earlier binding cannot make this one look bound.
  bound_ids_.clear();
  triggers_.clear();
  code = request(
      "BindShortcuts",
      [&](sd_bus_message* call) {
        int r = sd_bus_message_append(call, "o", session.c_str());
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sa{sv})");
        for (const auto& shortcut : shortcuts) {
          if (r >= 0) {
            r = sd_bus_message_append(call, "(sa{sv})", shortcut.id.c_str(), 2, "description", "s",
                                      shortcut.description.c_str(), "preferred_trigger", "s",
                                      shortcut.trigger.c_str());
          }
        }
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_append(call, "s", "");  // no window of ours to be the dialog's parent
        return r;
      },
      "", &why);
  const bool talk_bound = std::find(bound_ids_.begin(), bound_ids_.end(), "talk") != bound_ids_.end();
  if (!code || *code != 0 || !talk_bound) {
    if (!code && why == "stopped") return false;
    const std::string reason = !code ? why : *code != 0 ? response_meaning(*code) : "the talk shortcut was left out";
    say_("The desktop's global shortcuts portal refused the talk key (" + reason + "): " + otherwise_);
    // The session is closed so a later key starts from a new one.
    close_session();
    return true;  // a later talk key may be taken
  }
  {
    // bound_ is set only now, so on_shortcut() ignores signals until the binding is confirmed.
    std::lock_guard lock(mutex_);
    bound_ = true;
  }
  bound_hotkey_ = hotkey;
  say_("The talk key is heard through the desktop's global shortcuts portal (" +
       (triggers_.empty() ? "asked for " + shortcuts.front().trigger : triggers_) +
       "; the desktop's settings may change it)");
  return true;
}

// The handle is swapped out and bound_ cleared under the lock, so on_shortcut() stops accepting
// signals of this session before it is closed. Close is sent without waiting for an answer;
// nothing happens when there is no session or bus.
void PortalTalkKey::close_session() {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session.swap(session_);
    bound_ = false;
  }
  if (session.empty() || !bus_) return;
  sd_bus_call_method(bus_, SERVICE, session.c_str(), SESSION_INTERFACE, "Close", nullptr, nullptr, "");
}

}  // namespace quibbet
