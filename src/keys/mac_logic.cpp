/*
 * Holds the backend's framework-free decisions. A key is named from NAMES, then VK, then the
 * character it typed. A modifier's flag-change event becomes down, up or tap from its side bits. A
 * talk key is split into keys to swallow and keys that must be held, which drive both the filter's
 * drop decision and the choice to restart the tap. Shortcuts are parsed against COMBO, and their
 * key is found through NAMES, the current layout, or VK.
 */
#include "keys/mac_logic.h"

#include <algorithm>
#include <stdexcept>

#include "text/utf8.h"

namespace quibbet::mac {
namespace {

// The side-specific modifier bits of the flags word (the device-dependent part, as IOKit's
// NX_DEVICE*KEYMASK constants define it).
constexpr uint64_t LEFT_CONTROL = 0x0001, LEFT_SHIFT = 0x0002, RIGHT_SHIFT = 0x0004,
                   LEFT_COMMAND = 0x0008, RIGHT_COMMAND = 0x0010, LEFT_OPTION = 0x0020,
                   RIGHT_OPTION = 0x0040, RIGHT_CONTROL = 0x2000;
// Any of these bits being set shows that the event carries side information.
constexpr uint64_t ANY_SIDE = LEFT_CONTROL | LEFT_SHIFT | RIGHT_SHIFT | LEFT_COMMAND | RIGHT_COMMAND |
                               LEFT_OPTION | RIGHT_OPTION | RIGHT_CONTROL;

struct SidedModifier {
  int64_t keycode;
  uint64_t side;     // this key's own bit
  uint64_t generic;  // the bit shared by both keys of the pair
};

// Each keycode here matches the NAMES entry of the same modifier and side.
constexpr SidedModifier MODIFIERS[] = {
    {56, LEFT_SHIFT, FLAG_SHIFT},       {60, RIGHT_SHIFT, FLAG_SHIFT},
    {59, LEFT_CONTROL, FLAG_CONTROL},   {62, RIGHT_CONTROL, FLAG_CONTROL},
    {58, LEFT_OPTION, FLAG_OPTION},     {61, RIGHT_OPTION, FLAG_OPTION},
    {55, LEFT_COMMAND, FLAG_COMMAND},   {54, RIGHT_COMMAND, FLAG_COMMAND},
};

constexpr int64_t CAPS_LOCK = 57, FN = 63;

// This is a linear scan, so the first NAMES entry with the keycode wins.
std::string_view special_name(int64_t keycode) {
  for (const auto& key : NAMES) {
    if (key.keycode == keycode) return key.name;
  }
  return {};
}

}  // namespace

std::string_view vk_name(int64_t keycode) {
  // The default keycode -1 and any code of 51 or more give "".
  if (keycode < 0 || keycode >= static_cast<int64_t>(VK.size())) return {};
  return VK[static_cast<size_t>(keycode)];
}

std::string name_of(const TapKey& key) {
  // NAMES takes precedence over the typed character, so Return is "enter" whatever it types.
  if (auto name = special_name(key.keycode); !name.empty()) return std::string(name);
  if (auto name = vk_name(key.keycode); !name.empty()) return std::string(name);
  // Keys such as keypad Enter or forward delete "type" a control character: that is no name.
  if (key.typed.size() == 1 && (static_cast<unsigned char>(key.typed[0]) < 0x20 || key.typed[0] == 0x7F)) return {};
  return key.typed;
}

Move modifier_move(int64_t keycode, uint64_t flags) {
  if (keycode == CAPS_LOCK) return Move::tap;
  if (keycode == FN) return (flags & FLAG_FN) ? Move::down : Move::up;
  for (const auto& m : MODIFIERS) {
    if (m.keycode != keycode) continue;
    // Events posted by software may carry only the shared bit; then the side can't be told.
    const bool down = (flags & ANY_SIDE) ? (flags & m.side) != 0 : (flags & m.generic) != 0;
    return down ? Move::down : Move::up;
  }
  // Every keycode that is not a modifier gives none.
  return Move::none;
}

bool known_name(std::string_view name) {
  // One character is counted by count_char_starts, so a multibyte character still passes.
  if (count_char_starts(name) == 1) return true;
  return std::any_of(std::begin(NAMES), std::end(NAMES), [&](const NamedKey& k) { return k.name == name; });
}

TalkKeySets split_talk_key(std::string_view hotkey) {
  TalkKeySets sets;
  // Example: "ctrl+f" gives swallow {"f"} and need {"ctrl"}. "right ctrl" alone leaves swallow
  // empty, so there is no filter. Repeated parts collapse in the sets.
  for (const std::string_view part : split(hotkey, '+')) (count_char_starts(part) == 1 ? sets.swallow : sets.need).emplace(part);
  return sets;
}

bool restart_due(bool listener_exists, const std::set<std::string>& new_swallow,
                 const std::set<std::string>& current_swallow) {
  return listener_exists && new_swallow.empty() != current_swallow.empty();
}

bool swallows(const TalkKeySets& sets, const std::set<std::string>& pressed, bool key_event, int64_t keycode) {
  // The checks run in order: with nothing to swallow nothing is dropped, a missing held key
  // passes, and flag changes pass. Example: sets {f}/{ctrl} with pressed {ctrl} and keycode 3
  // ("f") drop both the key down and the key up.
  if (sets.swallow.empty()) return false;
  for (const auto& name : sets.need) {
    if (!pressed.count(name)) return false;
  }
  if (!key_event) return false;
  const auto name = vk_name(keycode);
  // Only keys with a VK name can be swallowed.
  return !name.empty() && sets.swallow.count(std::string(name)) > 0;
}

std::vector<std::string> pressed_candidates(std::string_view name) {
  std::vector<std::string> names = {std::string(name), "right " + std::string(name)};
  if (name == "ctrl") {
    names.emplace_back("cmd");
    names.emplace_back("right cmd");
  }
  return names;
}

Shortcut split_shortcut(std::string_view combo) {
  Shortcut shortcut;
  std::vector<std::string_view> parts = split(combo, '+');
  // The last part is the key, so "ctrl+" has an empty key and throws.
  shortcut.key = std::string(parts.back());
  parts.pop_back();
  if (shortcut.key.empty()) throw std::invalid_argument("No key to send in '" + std::string(combo) + "'");
  for (const std::string_view part : parts) {
    // Names are matched exactly against COMBO, so "cmd" throws.
    const auto* found = std::find_if(std::begin(COMBO), std::end(COMBO), [&](const Modifier& m) { return m.name == part; });
    if (found == std::end(COMBO)) {
      throw std::invalid_argument("Cannot hold '" + std::string(part) + "' in a shortcut");
    }
    shortcut.modifiers.push_back(*found);
  }
  return shortcut;
}

std::optional<int64_t> keycode_for(std::string_view key, const std::vector<std::string>& layout) {
  // NAMES comes first, so "space" gives 49 without looking at the layout.
  for (const auto& named : NAMES) {
    if (named.name == key) return named.keycode;
  }
  if (count_char_starts(key) != 1) return std::nullopt;
  for (size_t code = 0; code < layout.size(); ++code) {
    // Keys with a name of their own (Space, Return, ...) never stand for a character here.
    if (!special_name(static_cast<int64_t>(code)).empty()) continue;
    if (layout[code] == key) return static_cast<int64_t>(code);
  }
  // The ANSI place is the fallback, for example when the layout could not be read and is empty.
  for (size_t code = 0; code < VK.size(); ++code) {
    if (VK[code] == key) return static_cast<int64_t>(code);
  }
  return std::nullopt;
}

}  // namespace quibbet::mac
