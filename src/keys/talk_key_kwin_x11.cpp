/*
 * Hears the talk key on KDE by registering it as kglobalaccel shortcuts over the session bus.
 * kwin_shortcuts() turns a talk key into Qt key codes, split into "talk" and "command" (Shift)
 * actions; start() opens two bus connections, registers the actions through the commands one and
 * starts a listener thread that dispatches kglobalaccel's signals on the events one. on_signal()
 * turns pressed and released signals into down/up calls on the key events. The commands
 * connection, hotkey, registered actions and flags are shared with other threads under mutex_; the
 * events connection belongs to the listener thread until the destructor has joined it.
 */
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "keys/key_symbols.h"
#include "keys/kwin_talk_key.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

constexpr const char* SERVICE = "org.kde.kglobalaccel";
constexpr const char* PATH = "/kglobalaccel";
constexpr const char* INTERFACE = "org.kde.KGlobalAccel";
constexpr const char* COMPONENT_INTERFACE = "org.kde.kglobalaccel.Component";
// Two seconds for each blocking call to kglobalaccel.
constexpr uint64_t CALL_TIMEOUT_US = 2'000'000;
// setShortcut's flags: make the shortcut active now, and take these keys rather than any that
// kglobalaccel remembers for the action from an earlier run.
constexpr uint32_t SET_PRESENT = 2;
// The two flags are ORed into one, 6, in setShortcut's call.
constexpr uint32_t NO_AUTOLOADING = 4;

// Qt's key codes and modifier bits, which kglobalaccel's shortcuts are made of.
constexpr int QT_SHIFT = 0x02000000;
constexpr int QT_CONTROL = 0x04000000;
constexpr int QT_ALT = 0x08000000;
constexpr int QT_META = 0x10000000;
constexpr int QT_KEY_ESCAPE = 0x01000000;
constexpr int QT_KEY_SHIFT = 0x01000020;
constexpr int QT_KEY_CONTROL = 0x01000021;
constexpr int QT_KEY_META = 0x01000022;
constexpr int QT_KEY_ALT = 0x01000023;

std::optional<int> qt_modifier(std::string_view part) {
  // Qt's modifier bits do not tell left from right, so both Ctrl keys give the same bit.
  if (part == "ctrl" || part == "right ctrl") return QT_CONTROL;
  if (part == "alt" || part == "right alt") return QT_ALT;
  if (part == "shift" || part == "right shift") return QT_SHIFT;
  if (part == "left windows" || part == "right windows") return QT_META;
  return std::nullopt;
}

// The Qt key a key symbol is to KWin, which names keys to kglobalaccel as Qt does.
std::optional<int> qt_key(uint32_t keysym) {
  // F keys are consecutive in both numberings: F9 is XKB_KEY_F1 + 8, so 0x01000030 + 8 =
  // 0x01000038.
  if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F35) return 0x01000030 + static_cast<int>(keysym - XKB_KEY_F1);
  // Qt names letters by their capital: 'f' gives 'F'.
  if (keysym >= 'a' && keysym <= 'z') return static_cast<int>(keysym - 'a' + 'A');
  // The other printable ASCII symbols are their own Qt codes.
  if (keysym >= 0x20 && keysym <= 0x7e) return static_cast<int>(keysym);
  static const std::pair<uint32_t, int> named[] = {
      {XKB_KEY_Escape, QT_KEY_ESCAPE}, {XKB_KEY_Tab, 0x01000001},         {XKB_KEY_BackSpace, 0x01000003},
      {XKB_KEY_Return, 0x01000004},    {XKB_KEY_KP_Enter, 0x01000005},    {XKB_KEY_Insert, 0x01000006},
      {XKB_KEY_Delete, 0x01000007},    {XKB_KEY_Pause, 0x01000008},       {XKB_KEY_Print, 0x01000009},
      {XKB_KEY_Home, 0x01000010},      {XKB_KEY_End, 0x01000011},         {XKB_KEY_Left, 0x01000012},
      {XKB_KEY_Up, 0x01000013},        {XKB_KEY_Right, 0x01000014},       {XKB_KEY_Down, 0x01000015},
      {XKB_KEY_Prior, 0x01000016},     {XKB_KEY_Next, 0x01000017},        {XKB_KEY_Shift_L, QT_KEY_SHIFT},
      {XKB_KEY_Shift_R, QT_KEY_SHIFT}, {XKB_KEY_Control_L, QT_KEY_CONTROL}, {XKB_KEY_Control_R, QT_KEY_CONTROL},
      {XKB_KEY_Super_L, QT_KEY_META},  {XKB_KEY_Super_R, QT_KEY_META},    {XKB_KEY_Alt_L, QT_KEY_ALT},
      {XKB_KEY_Alt_R, QT_KEY_ALT},     {XKB_KEY_Caps_Lock, 0x01000024},   {XKB_KEY_Num_Lock, 0x01000025},
      {XKB_KEY_Scroll_Lock, 0x01000026}, {XKB_KEY_Menu, 0x01000055},      {XKB_KEY_ISO_Level3_Shift, 0x01001103},
  };
  // A linear search over the table; several symbols may give one Qt code, as both Shift keys give
  // QT_KEY_SHIFT.
  for (const auto& [sym, key] : named) {
    if (sym == keysym) return key;
  }
  return std::nullopt;
}

// The modifier bit that a modifier key sets (Control sets Ctrl), or 0.
int qt_modifier_of_key(int key) {
  switch (key) {
    case QT_KEY_SHIFT: return QT_SHIFT;
    case QT_KEY_CONTROL: return QT_CONTROL;
    case QT_KEY_META: return QT_META;
    case QT_KEY_ALT: return QT_ALT;
    default: return 0;
  }
}

std::string bus_error(int code, const sd_bus_error& error) {
  // sd-bus returns negative errno values, hence the negation when the error carries no message of
  // its own.
  return error.message ? error.message : std::strerror(-code);
}

}  // namespace

// Worked example: "ctrl+f9" gives Ctrl|0x01000038 = 0x05000038 for talk and, Shift added,
// 0x07000038 for command. "right ctrl" has no held modifiers, so talk is the bare 0x01000021 and
// command is Shift|Ctrl|0x01000021. An empty list means shortcut_parts() refused the key or no
// keysym had a Qt code; `why` then says which.
std::vector<KWinShortcut> kwin_shortcuts(std::string_view hotkey, std::string* why) {
  const std::optional<ShortcutParts> cut = shortcut_parts(hotkey, "a KDE shortcut is", why);
  if (!cut) return {};
  int modifiers = 0;
  for (std::string_view part : cut->modifiers) modifiers |= *qt_modifier(part);
  const std::string_view key = cut->key;
  const std::vector<uint32_t>& keysyms = cut->keysyms;
  const bool has_shift = cut->has_shift;
  std::vector<KWinShortcut> shortcuts;
  for (uint32_t keysym : keysyms) {
    auto code = qt_key(keysym);
    if (!code) continue;
    // KWin reports a modifier key pressed alone as the bare key, and pressed after other modifiers
    // with its own modifier among theirs: Shift then Right Ctrl is Shift+Ctrl+Control.
    const int own = qt_modifier_of_key(*code);
    auto with = [&](int held) { return held ? held | own | *code : *code; };
    const KWinShortcut plain{with(modifiers), false};
    // Symbols that map to a code already taken are skipped along with their Shift variant, so each
    // Qt code appears once per action.
    if (std::find(shortcuts.begin(), shortcuts.end(), plain) != shortcuts.end()) continue;
    shortcuts.push_back(plain);
    if (!has_shift) shortcuts.push_back({with(modifiers | QT_SHIFT), true});
  }
  if (shortcuts.empty() && why) *why = "KDE has no name for the key '" + std::string(key) + "'";
  return shortcuts;
}

// Unregisters every action ever set, under the lock since change() may run on another thread, and
// only then closes the commands connection. The listener is woken through the pipe and joined
// before the events connection is closed, since that thread processes it until it returns.
KWinTalkKey::~KWinTalkKey() {
  {
    std::lock_guard lock(mutex_);
    if (commands_) {
      for (const auto& action : actions_) {
        sd_bus_call_method(commands_, SERVICE, PATH, INTERFACE, "unRegister", nullptr, nullptr, "as", 4,
                           component_.c_str(), action.c_str(), "Quibbet", action.c_str());
      }
      sd_bus_flush_close_unref(commands_);
      commands_ = nullptr;
    }
  }
  if (listener_.joinable()) {
    char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  if (events_) sd_bus_flush_close_unref(events_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Registers `action` with doRegister, then asks setShortcut for `keys`; true only when both calls
// succeed and kglobalaccel hands back as many keys as were asked for. An empty `keys` clears the
// action's shortcut and counts as done. The caller must hold mutex_.
bool KWinTalkKey::set_shortcut(const char* action, const std::vector<int>& keys) {
  if (!commands_) return false;
  auto id = [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "as", 4, component_.c_str(), action, "Quibbet", action);
  };
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  bool done = false;
  if (sd_bus_message_new_method_call(commands_, &call, SERVICE, PATH, INTERFACE, "doRegister") >= 0 && id(call) >= 0 &&
      sd_bus_call(commands_, call, CALL_TIMEOUT_US, &error, nullptr) >= 0) {
    call = sd_bus_message_unref(call);
    if (sd_bus_message_new_method_call(commands_, &call, SERVICE, PATH, INTERFACE, "setShortcut") >= 0 &&
        id(call) >= 0 && sd_bus_message_append_array(call, 'i', keys.data(), keys.size() * sizeof(int)) >= 0 &&
        sd_bus_message_append(call, "u", SET_PRESENT | NO_AUTOLOADING) >= 0 &&
        sd_bus_call(commands_, call, CALL_TIMEOUT_US, &error, &reply) >= 0) {
      const void* given = nullptr;
      size_t size = 0;
      // kglobalaccel answers with the keys it took: none where another program holds them.
      done = sd_bus_message_read_array(reply, 'i', &given, &size) >= 0 && size == keys.size() * sizeof(int);
    }
  }
  // The action is recorded even when a call failed, so the destructor unregisters it and a later
  // talk key can clear or reset it.
  if (std::find(actions_.begin(), actions_.end(), action) == actions_.end()) actions_.push_back(action);
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  return done;
}

// Called with mutex_ held, from start() and change(). An action with no keys is skipped unless it
// was registered before; then its keys are set empty, so a talk key that now has no Shift variant
// also drops the old command shortcut.
void KWinTalkKey::register_talk_key() {
  std::string why;
  const auto shortcuts = kwin_shortcuts(hotkey_, &why);
  if (shortcuts.empty() && !hotkey_.empty()) {
    std::fprintf(stderr, "The talk key '%s' can't be heard on KDE: %s\n", hotkey_.c_str(), why.c_str());
  }
  std::vector<int> talk, command;
  for (const auto& shortcut : shortcuts) (shortcut.shift ? command : talk).push_back(shortcut.keys);
  for (const auto& [action, keys] : {std::pair<const char*, const std::vector<int>&>{"talk", talk}, {"command", command}}) {
    if (keys.empty() && std::find(actions_.begin(), actions_.end(), action) == actions_.end()) continue;
    // Only a refusal of real keys is reported; clearing an action cannot be refused.
    if (!set_shortcut(action, keys) && !keys.empty()) {
      std::fprintf(stderr, "KDE refused the shortcut '%s' for the talk key (another program may hold it)\n",
                   hotkey_.c_str());
    }
  }
}

void KWinTalkKey::start(Push push, const std::string& hotkey) {
  static std::atomic<unsigned> objects{0};
  // A name unique to this process and object, e.g. "quibbet-1234-0", so signals meant for another
  // instance are told apart in on_signal().
  component_ = "quibbet-" + std::to_string(getpid()) + "-" + std::to_string(objects++);
  sd_bus* commands = nullptr;
  int r = sd_bus_open_user(&commands);
  // Two connections: commands are called from any thread under mutex_, while the events connection
  // is processed only by the listener thread.
  if (r >= 0) r = sd_bus_open_user(&events_);
  if (r < 0) {
    sd_bus_unref(commands);
    throw std::runtime_error(std::string("Cannot hear the talk key on KDE: no session bus (") + std::strerror(-r) + ")");
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // kglobalaccel answers (it lives in KWin) before anything is registered.
  r = sd_bus_call_method(commands, SERVICE, PATH, "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
  sd_bus_message_unref(reply);
  if (r < 0) {
    const std::string message = bus_error(r, error);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(commands);
    throw std::runtime_error("Cannot hear the talk key on KDE: kglobalaccel does not answer (" + message + ")");
  }
  // Matches every signal of the component interface from any sender or path; on_signal() filters
  // by component name.
  r = sd_bus_match_signal(
      events_, nullptr, nullptr, nullptr, COMPONENT_INTERFACE, nullptr,
      [](sd_bus_message* message, void* self, sd_bus_error*) {
        static_cast<KWinTalkKey*>(self)->on_signal(message);
        return 0;
      },
      this);
  if (r < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    sd_bus_flush_close_unref(commands);
    throw std::runtime_error("Cannot hear the talk key on KDE: cannot follow kglobalaccel's signals");
  }
  keys_.emplace(std::move(push));
  {
    std::lock_guard lock(mutex_);
    commands_ = commands;
    // An empty hotkey keeps whatever an earlier change() stored.
    if (!hotkey.empty()) hotkey_ = hotkey;
    // started_ is set before registering, so a change() that takes the lock afterwards registers
    // again rather than only storing the key.
    started_ = true;
    register_talk_key();
  }
  // The thread starts only after the match and the key events exist, since on_signal() uses both.
  listener_ = std::thread([this] { listen(); });
}

void KWinTalkKey::change(const std::string& hotkey) {
  std::lock_guard lock(mutex_);
  hotkey_ = hotkey;
  // Before start() the key is only stored; start() registers it.
  if (started_) register_talk_key();
}

void KWinTalkKey::listen_for_escape(bool on) {
  std::lock_guard lock(mutex_);
  // A no-op before start() and when the state does not change, so repeated calls make no bus
  // traffic.
  if (!started_ || on == escape_) return;
  escape_ = on;
  // Switching off sets an empty key list, which gives Escape back to applications.
  set_shortcut("escape", on ? std::vector<int>{QT_KEY_ESCAPE} : std::vector<int>{});
}

void KWinTalkKey::listen() {
  for (;;) {
    int r;
    // Runs every queued message until sd_bus_process() reports nothing more to do (0).
    while ((r = sd_bus_process(events_, nullptr)) > 0) {
    }
    if (r < 0) return;  // the bus went away: nothing more will be heard
    uint64_t until = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(events_, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds; rounding up to milliseconds
      // avoids waking just early: 1500 µs left becomes (1500 + 999) / 1000 = 2 ms.
      timeout = until > now_us ? static_cast<int>((until - now_us + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(events_), static_cast<short>(sd_bus_get_events(events_)), 0},
                     {wake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // A byte on the wake pipe, written by the destructor, ends the loop; an interrupted poll()
    // only goes around again.
    if (ready > 0 && (fds[1].revents & POLLIN)) return;
  }
}

void KWinTalkKey::on_signal(sd_bus_message* message) {
  const char* component = nullptr;
  const char* action = nullptr;
  int64_t timestamp = 0;
  // The signal body is component, action and timestamp; a signal for any other component is
  // ignored.
  if (sd_bus_message_read(message, "ssx", &component, &action, &timestamp) < 0 || component_ != component) return;
  const std::string_view member = sd_bus_message_get_member(message);
  const std::string_view name = action;
  if (member == "globalShortcutPressed") {
    if (name == "escape") {
      keys_->escape();
    } else if (name == "talk" || name == "command") {
      // The hotkey is copied under the lock because change() may replace it from another thread
      // while the key is handled here.
      std::string hotkey;
      {
        std::lock_guard lock(mutex_);
        hotkey = hotkey_;
      }
      keys_->down(hotkey, name == "command");
    }
  } else if (member == "globalShortcutReleased" && (name == "talk" || name == "command")) {
    // Either action's release ends the key, whichever was pressed.
    keys_->up();
  }
}

}  // namespace quibbet
