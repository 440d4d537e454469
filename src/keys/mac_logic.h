// The decisions of the macOS keyboard backend, kept free of Apple's frameworks so that they compile
// and are tested on every platform. keyboard_mac.mm only carries events between these functions and
// Quartz Event Services.
//
// Keycodes are Apple's virtual keycodes (the kVK_ constants of the ANSI keyboard); flags are the bits
// of a Quartz event's flags word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::mac {

struct NamedKey {
  int64_t keycode;
  std::string_view name;
};

// The listener's special keys: modifiers by side, the named keys and the function keys F1 to F20.
// These keys type no character (or one the engine doesn't name them by), so their names come from here.
inline constexpr NamedKey NAMES[] = {
    {58, "alt"},        {61, "right alt"},   {59, "ctrl"},      {62, "right ctrl"},
    {56, "shift"},      {60, "right shift"}, {55, "cmd"},       {54, "right cmd"},
    {53, "esc"},        {49, "space"},       {36, "enter"},     {51, "backspace"},
    {48, "tab"},        {57, "caps lock"},   {122, "f1"},       {120, "f2"},
    {99, "f3"},         {118, "f4"},         {96, "f5"},        {97, "f6"},
    {98, "f7"},         {100, "f8"},         {101, "f9"},       {109, "f10"},
    {103, "f11"},       {111, "f12"},        {105, "f13"},      {107, "f14"},
    {113, "f15"},       {106, "f16"},        {64, "f17"},       {79, "f18"},
    {80, "f19"},        {90, "f20"},
};

// Typing keys by keycode, named by their place on a US ANSI keyboard whatever layout is active, so
// Option+P is "p" whatever character it types. "" where a code has no entry (10, 36, 48, 49 and
// everything above 50; Return, Tab and Space are in NAMES).
inline constexpr std::array<std::string_view, 51> VK = {
    "a", "s", "d", "f", "h", "g", "z", "x", "c", "v", "",  "b", "q", "w", "e", "r", "y",
    "t", "1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0", "]", "o", "u", "[",
    "i", "p", "",  "l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", ".", "",  "",  "`",
};

// Bits of the Quartz flags word.
inline constexpr uint64_t FLAG_CAPS_LOCK = 0x00010000;  // kCGEventFlagMaskAlphaShift
inline constexpr uint64_t FLAG_SHIFT = 0x00020000;      // kCGEventFlagMaskShift
inline constexpr uint64_t FLAG_CONTROL = 0x00040000;    // kCGEventFlagMaskControl
inline constexpr uint64_t FLAG_OPTION = 0x00080000;     // kCGEventFlagMaskAlternate
inline constexpr uint64_t FLAG_COMMAND = 0x00100000;    // kCGEventFlagMaskCommand
inline constexpr uint64_t FLAG_FN = 0x00800000;         // kCGEventFlagMaskSecondaryFn

struct Modifier {
  std::string_view name;  // the modifier's name in a shortcut
  int64_t keycode;        // the key that is held for it
  uint64_t flag;          // the flag that events carry while it is held
};

// The keys that send() holds for each modifier name. Shortcuts are written with "ctrl" on every
// platform; on the Mac the same shortcuts use Command.
inline constexpr Modifier COMBO[] = {
    {"ctrl", 55, FLAG_COMMAND},
    {"alt", 58, FLAG_OPTION},
    {"shift", 56, FLAG_SHIFT},
};

// The name in VK of a keycode, or "".
std::string_view vk_name(int64_t keycode);

// A key as the listener reports it: its keycode, and the character it typed, already lower-cased
// ("" when it typed none).
struct TapKey {
  int64_t keycode = -1;
  std::string typed;
};

// The key's name: its NAMES entry, else its VK entry, else the character it typed (unless that is a
// control character), else "".
std::string name_of(const TapKey& key);

// What a modifier's flag-change event means, from the flags it carries. Caps Lock reports one change
// per press, turning its lock on or off, so each change counts as a press and a release.
enum class Move { none, down, up, tap };
Move modifier_move(int64_t keycode, uint64_t flags);

// The rule of key_to_scan_codes: one character, or a name in NAMES.
bool known_name(std::string_view name);

// A talk key split into the typing keys to keep from the applications (the parts one character long)
// and the keys that must be down for that (the other parts).
struct TalkKeySets {
  std::set<std::string> swallow;
  std::set<std::string> need;
};
TalkKeySets split_talk_key(std::string_view hotkey);

// Whether a change of talk key needs a new listener: only when the swallow set becomes empty or stops
// being empty, since that switches between a listen-only tap and a filtering one. Without a listener
// there is nothing to replace.
bool restart_due(bool listener_exists, const std::set<std::string>& new_swallow,
                 const std::set<std::string>& current_swallow);

// The filter's decision for one event: true to drop it. `key_event` is true for key-down and key-up
// events; modifiers arrive as flag changes and always pass.
bool swallows(const TalkKeySets& sets, const std::set<std::string>& pressed, bool key_event, int64_t keycode);

// The names whose presence in the pressed set answers is_pressed(name): the name, its right-hand
// twin, and for "ctrl" both Command keys too (the Mac's shortcuts use Command where others use Ctrl).
std::vector<std::string> pressed_candidates(std::string_view name);

// A "+"-joined shortcut split into its modifiers (from COMBO) and its last key.
struct Shortcut {
  std::vector<Modifier> modifiers;
  std::string key;
};
// Throws std::invalid_argument for a modifier not in COMBO or an empty key.
Shortcut split_shortcut(std::string_view combo);

// The keycode to tap for a key: a NAMES key by its code; a character by the first keycode that types
// it in the current layout (`layout[code]`: what keycode `code` types, lower case, "" for nothing),
// else by its ANSI place in VK. None when nothing types it.
std::optional<int64_t> keycode_for(std::string_view key, const std::vector<std::string>& layout);

}  // namespace quibbet::mac
