// The keyboard backend on sway (and other wlroots compositors that speak sway's IPC).
//
// Sending: one virtual keyboard (zwp_virtual_keyboard_v1), made when the backend is hooked (or at the
// first send) and held until the backend goes away. A seat loses the keys sent just after a new
// keyboard appears on it, and a keyboard per chord would upload a keymap each time, which XWayland
// passes on to every X11 client as a layout change: so one keyboard, with one keymap, a copy of the
// seat's (keys/wayland_keymap.h). Chords are looked up in that keymap, and the modifier state that goes with each key
// is computed by xkbcommon and sent with it, so the focused client sees exactly the chord.
//
// Hearing: the talk key (and Escape while recording) through sway bindings, see sway_talk_key.h;
// no other key can be heard.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/delivery.h"
#include "keys/sway.h"
#include "keys/sway_talk_key.h"
#include "keys/wayland_keymap.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

// The virtual keyboard protocol (virtual-keyboard-unstable-v1), as wayland-scanner generates it:
// no package this machine's archive serves carries its XML file. Opcodes are the requests' indices.
extern const wl_interface virtual_keyboard_interface;
const wl_interface* protocol_types[] = {nullptr, nullptr, nullptr, nullptr, &wl_seat_interface,
                                        &virtual_keyboard_interface};
const wl_message virtual_keyboard_requests[] = {
    {"keymap", "uhu", protocol_types},
    {"key", "uuu", protocol_types},
    {"modifiers", "uuuu", protocol_types},
    {"destroy", "", protocol_types},
};
const wl_interface virtual_keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, virtual_keyboard_requests,
                                                 0, nullptr};
const wl_message manager_requests[] = {
    {"create_virtual_keyboard", "on", protocol_types + 4},
};
const wl_interface manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, nullptr};
enum : uint32_t { CREATE_VIRTUAL_KEYBOARD = 0 };
enum : uint32_t { KEYMAP = 0, KEY = 1, MODIFIERS = 2, DESTROY = 3 };

constexpr uint32_t XKB_V1 = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;

class SwayKeyboard final : public WaylandKeyboard {
 public:
  SwayKeyboard() = default;
  ~SwayKeyboard() override;

  void hook(Callback callback) override;
  void send(const std::string& combo) override;
  void combo(const std::string& hotkey) override { talk_.change(hotkey); }
  void recording(bool on) override { talk_.listen_for_escape(on); }
  std::optional<std::string> capture_unavailable() override;

 // libwayland's listener callbacks.
  static void global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void global_remove(void*, wl_registry*, uint32_t) {}

 private:
  void connect_display();  // with mutex_ held; throws std::runtime_error
  void disconnect();
  uint32_t now_ms() const;

  std::mutex mutex_;
  // All guarded by mutex_.
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  std::unique_ptr<SeatKeymap> keymap_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  KeyDelivery events_;
  SwayTalkKey talk_;  // after events_: its listener pushes there, so it stops first
};

const wl_registry_listener REGISTRY_LISTENER = {&SwayKeyboard::global, &SwayKeyboard::global_remove};

SwayKeyboard::~SwayKeyboard() {
  std::lock_guard lock(mutex_);
  disconnect();
}

void SwayKeyboard::global(void* self, wl_registry* registry, uint32_t name, const char* interface,
                           uint32_t version) {
  auto* keyboard = static_cast<SwayKeyboard*>(self);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !keyboard->seat_) {
    // Version 3 brings wl_keyboard.release; 4 the last event our listener knows.
    keyboard->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 4)));
  } else if (std::strcmp(interface, manager_interface.name) == 0 && !keyboard->manager_) {
    keyboard->manager_ = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
  }
}

void SwayKeyboard::connect_display() {
  const std::string where = "the Wayland display " + wayland_display_name();
  display_ = wl_display_connect(nullptr);
  if (!display_) throw std::runtime_error("Cannot connect to " + where + " to send keys");
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
  if (wl_display_roundtrip(display_) < 0) {
    disconnect();
    throw std::runtime_error("Lost " + where + " while looking for a virtual keyboard");
  }
  if (!manager_ || !seat_) {
    disconnect();
    throw std::runtime_error("The compositor on " + where +
                             " offers no virtual keyboard (zwp_virtual_keyboard_manager_v1) to send keys");
  }
  try {
    keymap_ = std::make_unique<SeatKeymap>(display_, seat_);
  } catch (const std::runtime_error&) {
    disconnect();
    throw;
  }
  char* text = xkb_keymap_get_as_string(keymap_->keymap(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) {
    disconnect();
    throw std::runtime_error("Cannot make a keymap for the virtual keyboard on " + where);
  }
  const size_t size = std::strlen(text) + 1;
  int fd = memfd_create("quibbet-keymap", MFD_CLOEXEC);
  size_t written = 0;
  while (fd >= 0 && written < size) {
    ssize_t n = write(fd, text + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::free(text);
  if (written != size) {
    if (fd >= 0) close(fd);
    disconnect();
    throw std::runtime_error("Cannot hand the virtual keyboard its keymap: " + std::string(std::strerror(errno)));
  }

  keyboard_ = wl_proxy_marshal_flags(manager_, CREATE_VIRTUAL_KEYBOARD, &virtual_keyboard_interface, 1, 0, seat_,
                                     nullptr);
  wl_proxy_marshal_flags(keyboard_, KEYMAP, nullptr, 1, 0, XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);  // the request carries a duplicate
  if (wl_display_roundtrip(display_) < 0) {
    const int error = wl_display_get_error(display_);
    disconnect();
    throw std::runtime_error("The compositor on " + where + " refused a virtual keyboard (" +
                             std::strerror(error) + ")");
  }
}

void SwayKeyboard::disconnect() {
  if (keyboard_) wl_proxy_marshal_flags(keyboard_, DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  keyboard_ = nullptr;
  if (manager_) wl_proxy_destroy(manager_);
  manager_ = nullptr;
  if (seat_) wl_seat_destroy(seat_);
  seat_ = nullptr;
  if (registry_) wl_registry_destroy(registry_);
  registry_ = nullptr;
  if (display_) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
  display_ = nullptr;
  keymap_.reset();
}

uint32_t SwayKeyboard::now_ms() const {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
}

void SwayKeyboard::hook(Callback callback) {
  events_.start(std::move(callback));
  {
    // The keyboard is made now, long before the first chord, so the seat has it when keys come.
    std::lock_guard lock(mutex_);
    if (!display_) connect_display();
  }
  talk_.start([this](KeyEvent event) { events_.push(std::move(event)); }, "");
}

void SwayKeyboard::send(const std::string& combo) {
  std::lock_guard lock(mutex_);
  if (display_ && wl_display_get_error(display_) != 0) disconnect();  // the compositor went away
  if (!display_) connect_display();

  const std::vector<xkb_keycode_t> codes = keymap_->codes_of(combo);
  xkb_state* state = xkb_state_new(keymap_->keymap());
  if (!state) throw std::runtime_error("Cannot follow the virtual keyboard's modifiers");
  auto move = [&](xkb_keycode_t code, bool down) {
    xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    wl_proxy_marshal_flags(keyboard_, KEY, nullptr, 1, 0, now_ms(), code - EVDEV_OFFSET,
                           down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_proxy_marshal_flags(keyboard_, MODIFIERS, nullptr, 1, 0,
                           xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                           xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                           xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                           xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
  };
  play_chord(codes, move);
  xkb_state_unref(state);
  // The round trip makes the compositor act on the keys before we return.
  if (wl_display_roundtrip(display_) < 0) {
    disconnect();
    throw std::runtime_error("The Wayland display " + wayland_display_name() + " went away while sending '" + combo + "'");
  }
}

std::optional<std::string> SwayKeyboard::capture_unavailable() {
  return "sway lets an application hear only the keys it binds, so the talk key can't be captured here: "
         "name it in the settings' \"hotkey\" (a key such as \"right ctrl\", \"right alt\", \"f13\", \"pause\" "
         "or \"menu\", alone or after Ctrl, Alt, Shift or Windows keys, as in \"ctrl+f9\")";
}

}  // namespace

std::unique_ptr<Keyboard> make_sway_keyboard() { return std::make_unique<SwayKeyboard>(); }

}  // namespace quibbet
