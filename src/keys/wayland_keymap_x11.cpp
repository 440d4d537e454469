#include "keys/wayland_keymap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "keys/key_symbols.h"
#include "keys/keyboard.h"
#include "text/utf8.h"

namespace quibbet {

namespace {

// What the seat's listeners gather while the keymap is read.
struct Reading {
  wl_keyboard* keyboard = nullptr;  // only to read the keymap, released at once
  std::string keymap;
};

void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* reading = static_cast<Reading*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The text ends in a NUL that the size counts.
      reading->keymap.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      munmap(map, size);
    }
  }
  close(fd);
}

const wl_keyboard_listener KEYBOARD_LISTENER = {
    &on_keymap,
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

void on_capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* reading = static_cast<Reading*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !reading->keyboard) {
    reading->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(reading->keyboard, &KEYBOARD_LISTENER, data);
  }
}

const wl_seat_listener SEAT_LISTENER = {&on_capabilities, [](void*, wl_seat*, const char*) {}};

}  // namespace

std::string wayland_display_name() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

SeatKeymap::SeatKeymap(wl_display* display, wl_seat* seat) {
  // The capabilities event asks for the seat's keyboard, whose first event is the keymap.
  Reading reading;
  wl_seat_add_listener(seat, &SEAT_LISTENER, &reading);
  wl_display_roundtrip(display);
  if (reading.keyboard) wl_display_roundtrip(display);
  if (reading.keyboard) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(reading.keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(reading.keyboard);
    } else {
      wl_keyboard_destroy(reading.keyboard);
    }
  }
  context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context_ && !reading.keymap.empty()) {
    keymap_ = xkb_keymap_new_from_string(context_, reading.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (context_ && !keymap_) keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap_) {
    if (context_) xkb_context_unref(context_);
    throw std::runtime_error("Cannot make a keymap for the keys sent to the Wayland display " +
                             wayland_display_name());
  }
}

SeatKeymap::~SeatKeymap() {
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

std::vector<xkb_keycode_t> SeatKeymap::codes_of(std::string_view combo) const {
  std::vector<xkb_keycode_t> codes;
  for (auto part : split(combo, '+')) {
    const std::vector<uint32_t> wanted = keysyms_of_name(part);
    if (wanted.empty()) throw InvalidKeyName("There is no key called '" + std::string(part) + "'");
    xkb_keycode_t found = XKB_KEYCODE_INVALID;
    for (uint32_t keysym : wanted) {
      for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_);
           code <= xkb_keymap_max_keycode(keymap_) && found == XKB_KEYCODE_INVALID; ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms);
        if (count > 0 && std::find(syms, syms + count, keysym) != syms + count) found = code;
      }
      if (found != XKB_KEYCODE_INVALID) break;
    }
    if (found == XKB_KEYCODE_INVALID) {
      throw std::runtime_error("No key types '" + std::string(part) + "' in the current layout");
    }
    codes.push_back(found);
  }
  return codes;
}

void play_chord(const std::vector<xkb_keycode_t>& codes, const std::function<void(xkb_keycode_t, bool down)>& move) {
  for (size_t i = 0; i + 1 < codes.size(); ++i) move(codes[i], true);
  move(codes.back(), true);
  move(codes.back(), false);
  for (size_t i = codes.size() - 1; i-- > 0;) move(codes[i], false);
}

void WaylandKeyboard::key_to_scan_codes(const std::string& name) {
  if (keysyms_of_name(name).empty()) throw InvalidKeyName("There is no key called '" + name + "'");
}

}  // namespace quibbet
