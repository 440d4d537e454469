// The keyboard backend on KDE's KWin.
//
// Sending: KWin's fake input (org_kde_kwin_fake_input), bound once when the backend is hooked (or at
// the first send) and held until the backend goes away. KWin offers it only to a program that a
// desktop entry grants it by absolute path (KWIN_GRANT); without one the global is simply absent,
// and the error says what to install. Keys go as evdev codes that KWin runs through its own keyboard
// state, so a chord is its keys' codes in the seat's keymap, modifiers pressed first.
//
// Hearing: the talk key (and Escape while recording) as kglobalaccel's global shortcuts, see
// kwin_talk_key.h; no other key can be heard. kglobalaccel wins over the desktop's global shortcuts
// portal, which KDE offers too: it binds the talk key without asking the person, follows a new talk
// key at once, and can bind Escape only while recording, none of which the portal can. Only where
// kglobalaccel does not answer is the talk key heard through the portal (portal_talk_key.h).
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/delivery.h"
#include "keys/kwin.h"
#include "keys/kwin_talk_key.h"
#include "keys/portal_talk_key.h"
#include "keys/wayland_keymap.h"
#include "wayland/fake-input-client-protocol.h"

namespace quibbet {

namespace {

// keyboard_key arrived in version 4.
constexpr uint32_t FAKE_INPUT_VERSION = 4;

std::string this_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("this program") : path.string();
}

class KWinKeyboard final : public WaylandKeyboard {
 public:
  KWinKeyboard() = default;
  ~KWinKeyboard() override;

  void hook(Callback callback) override;
  void send(const std::string& combo) override;
  void combo(const std::string& hotkey) override {
    talk_.change(hotkey);
    portal_.change(hotkey);
  }
  void recording(bool on) override { talk_.listen_for_escape(on); }
  std::optional<std::string> capture_unavailable() override;

  // libwayland's listener callbacks.
  static void global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void global_remove(void*, wl_registry*, uint32_t) {}

 private:
  void connect_display();  // with mutex_ held; throws std::runtime_error
  void disconnect();       // with mutex_ held

  std::mutex mutex_;
  // All guarded by mutex_.
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  uint32_t fake_input_version_ = 0;
  std::unique_ptr<SeatKeymap> keymap_;

  KeyDelivery events_;
  KWinTalkKey talk_;      // after events_: its listener pushes there, so it stops first
  PortalTalkKey portal_;  // after events_ too; started only where kglobalaccel does not answer
};

const wl_registry_listener REGISTRY_LISTENER = {&KWinKeyboard::global, &KWinKeyboard::global_remove};

KWinKeyboard::~KWinKeyboard() {
  std::lock_guard lock(mutex_);
  disconnect();
}

void KWinKeyboard::global(void* self, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t version) {
  auto* keyboard = static_cast<KWinKeyboard*>(self);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !keyboard->seat_) {
    keyboard->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 4)));
  } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && !keyboard->fake_input_) {
    keyboard->fake_input_version_ = std::min(version, FAKE_INPUT_VERSION);
    keyboard->fake_input_ = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, keyboard->fake_input_version_));
  }
}

void KWinKeyboard::connect_display() {
  const std::string where = "the Wayland display " + wayland_display_name();
  display_ = wl_display_connect(nullptr);
  if (!display_) throw std::runtime_error("Cannot connect to " + where + " to send keys");
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
  if (wl_display_roundtrip(display_) < 0) {
    disconnect();
    throw std::runtime_error("Lost " + where + " while looking for KWin's fake input");
  }
  if (!fake_input_ || !seat_) {
    disconnect();
    throw std::runtime_error("KWin on " + where + " offers this program no fake input to send keys: it needs a " +
                             "desktop entry (in an applications folder of XDG_DATA_DIRS or XDG_DATA_HOME) whose " +
                             "Exec= is " + this_program() + " and which holds the line " + KWIN_GRANT);
  }
  if (fake_input_version_ < FAKE_INPUT_VERSION) {
    disconnect();
    throw std::runtime_error("KWin on " + where + " is too old to send keys through fake input (version 4 needed)");
  }
  org_kde_kwin_fake_input_authenticate(fake_input_, "Quibbet", "types the paste, copy and undo keys of dictation");
  try {
    keymap_ = std::make_unique<SeatKeymap>(display_, seat_);
  } catch (const std::runtime_error&) {
    disconnect();
    throw;
  }
}

void KWinKeyboard::disconnect() {
  keymap_.reset();
  if (fake_input_) org_kde_kwin_fake_input_destroy(fake_input_);
  fake_input_ = nullptr;
  if (seat_) wl_seat_destroy(seat_);
  seat_ = nullptr;
  if (registry_) wl_registry_destroy(registry_);
  registry_ = nullptr;
  if (display_) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
  display_ = nullptr;
}

void KWinKeyboard::hook(Callback callback) {
  events_.start(std::move(callback));
  {
    // Bound now, long before the first chord, so a missing grant shows at start.
    std::lock_guard lock(mutex_);
    if (!display_) connect_display();
  }
  auto push = [this](KeyEvent event) { events_.push(std::move(event)); };
  try {
    talk_.start(push, "");
  } catch (const std::runtime_error& e) {
    std::string why;
    if (!PortalTalkKey::offered(&why)) throw;
    // Standard error only: standard output carries the protocol.
    std::fprintf(stderr, "%s: the talk key is heard through the desktop's global shortcuts portal instead\n", e.what());
    portal_.start(
        push, [](const std::string& said) { std::fprintf(stderr, "%s\n", said.c_str()); }, "",
        "the talk key is not heard");
  }
}

void KWinKeyboard::send(const std::string& combo) {
  std::lock_guard lock(mutex_);
  if (display_ && wl_display_get_error(display_) != 0) disconnect();  // the compositor went away
  if (!display_) connect_display();
  const std::vector<xkb_keycode_t> codes = keymap_->codes_of(combo);
  auto move = [&](xkb_keycode_t code, bool down) {
    org_kde_kwin_fake_input_keyboard_key(fake_input_, code - EVDEV_OFFSET,
                                         down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  };
  play_chord(codes, move);
  // The round trip makes the compositor act on the keys before we return.
  if (wl_display_roundtrip(display_) < 0) {
    disconnect();
    throw std::runtime_error("The Wayland display " + wayland_display_name() + " went away while sending '" + combo +
                             "'");
  }
}

std::optional<std::string> KWinKeyboard::capture_unavailable() {
  return "KDE lets an application hear only the shortcuts it registers, so the talk key can't be captured here: "
         "name it in the settings' \"hotkey\" (a key such as \"right ctrl\", \"f13\", \"pause\" or \"menu\", "
         "alone or after Ctrl, Alt, Shift or Windows keys, as in \"ctrl+f9\"; KDE does not tell left from right)";
}

}  // namespace

std::unique_ptr<Keyboard> make_kwin_keyboard() { return std::make_unique<KWinKeyboard>(); }

}  // namespace quibbet
