// Windows-only helpers of the keyboard backend and the foreground query; included only by the
// Windows sources and their tests.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace quibbet::win {

// dwExtraInfo of the key events that send() injects. The hook recognises its own keystrokes by it
// (together with the injected flag) and keeps them from the engine.
inline constexpr ULONG_PTR SENT_MARK = 0x51424254;  // "QBBT"

// The key name of a virtual key: a named key ("right ctrl", "left windows", "esc"), a function key
// ("f1" to "f24"), else the character the key types in `layout`, lower case; none for a key without
// one. A null layout stands for the layout of the window the user is typing into.
std::optional<std::string> key_name(DWORD vk, HKL layout = nullptr);

// The virtual key that a key name presses in `layout` (null: the user's current one); none for a
// name no key has.
std::optional<WORD> key_of_name(std::string_view name, HKL layout = nullptr);

// What the hook makes of one record of the low-level keyboard hook.
struct HookKey {
  std::optional<std::string> name;
  bool down = false;
  bool ours = false;  // injected by send(); not named
};
HookKey read_hook_record(WPARAM message, const KBDLLHOOKSTRUCT& record);

// Conversions between the engine's UTF-8 and Windows' UTF-16. Invalid input comes out with U+FFFD.
std::string utf8(std::wstring_view text);
std::wstring utf16(std::string_view text);

}  // namespace quibbet::win
