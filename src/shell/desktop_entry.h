// Desktop entries (the freedesktop .desktop files that autostart and application menus read): a
// program's path as the value of Exec=, quoted so that the entry starts exactly that program.
#pragma once

#include <optional>
#include <string>

namespace quibbet::shell {

// `path` as one quoted Exec= argument: inside double quotes, " ` $ and \ take a backslash, and the
// key's value then doubles every backslash (the string escape of the entry's values). None for a
// path with a control character or "%": the rules write "%" as "%%", but GLib looks for the program
// before it expands "%%", so GNOME would skip such an entry.
std::optional<std::string> exec_value(const std::string& path);

// `entry` (the text of a desktop entry) with its Exec= line set to `exec`.
std::string with_exec(const std::string& entry, const std::string& exec);

}  // namespace quibbet::shell
