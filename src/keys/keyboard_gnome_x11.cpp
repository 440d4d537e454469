// The keyboard backend on GNOME's mutter.
//
// Sending: one org.gnome.Mutter.RemoteDesktop session on the session bus, made when the backend is
// hooked and held until it goes away (mutter ties a session to the bus connection that made it, and
// drops it when that connection ends). Each key goes as a key symbol (NotifyKeyboardKeysym) that
// mutter types with a key of its current layout. A session that mutter closed meanwhile (the person
// turned off remote access in GNOME's menu) is made anew at the next chord.
//
// Hearing: GNOME lets a program hear no key of its own choosing. From GNOME 48 its global shortcuts
// portal hears the talk key down and up (portal_talk_key.h). Before that, and wherever the portal
// refuses, the talk key is the command `quibbet talk`, which the person binds as a custom keyboard
// shortcut; each run reaches this backend through its socket (talk_socket.h) and is delivered as a
// tap of the talk key, with Shift for `quibbet talk --command`. The command is heard in either case,
// so a shortcut bound before the portal came keeps working. Escape cannot be heard either way.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/bound_talk_key.h"
#include "keys/delivery.h"
#include "keys/gnome.h"
#include "keys/key_symbols.h"
#include "keys/portal_talk_key.h"
#include "keys/talk_socket.h"
#include "keys/wayland_keymap.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

constexpr const char* SERVICE = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* INTERFACE = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* SESSION_INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr uint64_t CALL_TIMEOUT_US = 2'000'000;

std::string bus_error(int code, const sd_bus_error& error) {
  return error.message ? error.message : std::strerror(-code);
}

class GnomeKeyboard final : public WaylandKeyboard {
 public:
  GnomeKeyboard() = default;
  ~GnomeKeyboard() override;

  void hook(Callback callback) override;
  void send(const std::string& combo) override;
  void combo(const std::string& hotkey) override;
  std::optional<std::string> capture_unavailable() override;

 private:
  void open_session();   // with mutex_ held; throws std::runtime_error
  void close_session();  // with mutex_ held
  // Presses or releases one key symbol in the session; the problem, or none.
  std::optional<std::string> notify(uint32_t keysym, bool down);  // with mutex_ held
  std::optional<std::string> tap(TalkRequest request);            // the talk listener's thread

  std::mutex mutex_;
  // Guarded by mutex_.
  sd_bus* bus_ = nullptr;
  std::string session_;  // the session's object path; empty: none
  std::string hotkey_;
  std::optional<BoundTalkKeyEvents> keys_;

  KeyDelivery events_;
  std::unique_ptr<TalkListener> talk_;  // after events_: its requests push there, so it stops first
  PortalTalkKey portal_;                // after events_ too, for the same reason
};

GnomeKeyboard::~GnomeKeyboard() {
  talk_.reset();
  std::lock_guard lock(mutex_);
  close_session();
}

void GnomeKeyboard::open_session() {
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    bus_ = nullptr;
    throw std::runtime_error(std::string("Cannot send keys on GNOME: no session bus (") + std::strerror(-r) +
                             ")");
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus_, SERVICE, PATH, INTERFACE, "CreateSession", &error, &reply, "");
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (r >= 0) session_ = path;
  sd_bus_message_unref(reply);
  if (r >= 0) {
    r = sd_bus_call_method(bus_, SERVICE, session_.c_str(), SESSION_INTERFACE, "Start", &error, nullptr, "");
  }
  if (r < 0) {
    const std::string message = bus_error(r, error);
    sd_bus_error_free(&error);
    close_session();
    throw std::runtime_error("Cannot send keys on GNOME: mutter's RemoteDesktop session could not be made (" +
                             message + ")");
  }
}

void GnomeKeyboard::close_session() {
  if (!bus_) return;
  if (!session_.empty()) {
    sd_bus_call_method(bus_, SERVICE, session_.c_str(), SESSION_INTERFACE, "Stop", nullptr, nullptr, "");
  }
  session_.clear();
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

std::optional<std::string> GnomeKeyboard::notify(uint32_t keysym, bool down) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, SERVICE, session_.c_str(), SESSION_INTERFACE,
                                         "NotifyKeyboardKeysym");
  if (r >= 0) r = sd_bus_message_append(call, "ub", keysym, static_cast<int>(down));
  if (r >= 0) r = sd_bus_call(bus_, call, CALL_TIMEOUT_US, &error, nullptr);
  sd_bus_message_unref(call);
  std::optional<std::string> problem;
  if (r < 0) problem = bus_error(r, error);
  sd_bus_error_free(&error);
  // Nothing here subscribes to signals, but whatever arrived is read, not left to pile up.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  return problem;
}

void GnomeKeyboard::hook(Callback callback) {
  events_.start(std::move(callback));
  {
    // Made now, long before the first chord, so a desktop without it shows at start.
    std::lock_guard lock(mutex_);
    if (!bus_) open_session();
    keys_.emplace([this](KeyEvent event) { events_.push(std::move(event)); });
  }
  std::string why;
  const auto path =
      talk_socket_path([](std::string_view name) { return std::getenv(std::string(name).c_str()); }, &why);
  if (!path) throw std::runtime_error("Cannot listen for `quibbet talk`: " + why);
  talk_ = std::make_unique<TalkListener>(*path, [this](TalkRequest request) { return tap(request); });
  std::string hotkey;
  {
    std::lock_guard lock(mutex_);
    hotkey = hotkey_;
  }
  // Standard error only: standard output carries the protocol.
  portal_.start([this](KeyEvent event) { events_.push(std::move(event)); },
                [](const std::string& said) { std::fprintf(stderr, "%s\n", said.c_str()); }, hotkey,
                "the talk key is the command `quibbet talk`, bound as a custom keyboard shortcut");
}

std::optional<std::string> GnomeKeyboard::tap(TalkRequest request) {
  std::lock_guard lock(mutex_);
  if (hotkey_.empty()) return "there is no talk key in the settings";
  keys_->down(hotkey_, request == TalkRequest::command);
  keys_->up();
  return std::nullopt;
}

void GnomeKeyboard::combo(const std::string& hotkey) {
  {
    std::lock_guard lock(mutex_);
    hotkey_ = hotkey;
  }
  portal_.change(hotkey);
}

void GnomeKeyboard::send(const std::string& combo) {
  // Every part is looked up before any key goes down, so a bad part never leaves a modifier held.
  std::vector<uint32_t> keysyms;
  for (auto part : split(combo, '+')) {
    const std::vector<uint32_t> found = keysyms_of_name(part);
    if (found.empty()) throw InvalidKeyName("There is no key called '" + std::string(part) + "'");
    keysyms.push_back(found.front());
  }
  std::lock_guard lock(mutex_);
  if (!bus_) open_session();
  // The first key tells whether the session still stands; a closed one is made anew, once.
  std::optional<std::string> problem = notify(keysyms.front(), true);
  if (problem) {
    close_session();
    open_session();
    problem = notify(keysyms.front(), true);
  }
  std::vector<uint32_t> down;
  if (!problem) down.push_back(keysyms.front());
  // The chord: the modifiers (every key but the last) in order, a tap of the last, the modifiers
  // released in reverse. The first key is already down.
  for (size_t i = 1; i + 1 < keysyms.size() && !problem; ++i) {
    if (!(problem = notify(keysyms[i], true))) down.push_back(keysyms[i]);
  }
  if (!problem && keysyms.size() > 1 && !(problem = notify(keysyms.back(), true)))
    down.push_back(keysyms.back());
  // Whatever went down goes up again, also after a failure.
  for (size_t i = down.size(); i-- > 0;) {
    auto up = notify(down[i], false);
    if (!problem) problem = std::move(up);
  }
  if (problem) {
    close_session();
    throw std::runtime_error("GNOME's RemoteDesktop session refused the keys of '" + combo +
                             "': " + *problem);
  }
}

std::optional<std::string> GnomeKeyboard::capture_unavailable() {
  if (portal_.bound()) {
    return "GNOME lets an application hear only the shortcuts its portal grants, so the talk key can't be captured "
           "here: name it in the settings' \"hotkey\" (such as \"ctrl+f9\" or \"f13\"), or change the "
           "shortcut in GNOME's settings; `quibbet talk` works too";
  }
  return "GNOME lets an application hear no key of its own choosing, so the talk key can't be captured here: "
         "bind the command `quibbet talk` to a key as a custom keyboard shortcut (Settings, Keyboard, "
         "Keyboard "
         "Shortcuts, Custom Shortcuts), and `quibbet talk --command` for a spoken command";
}

}  // namespace

std::unique_ptr<Keyboard> make_gnome_keyboard() { return std::make_unique<GnomeKeyboard>(); }

}  // namespace quibbet
