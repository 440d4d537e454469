// Command lines for Windows programs: Windows hands a program one string, which the program's C
// runtime (or CommandLineToArgvW) splits into its arguments. Portable, so that its rules are tested
// on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibbet::shell {

// `argument` written so that CommandLineToArgvW reads it back unchanged: as it is when it is not
// empty and holds no space, tab, newline, vertical tab or quote; else in quotes, each quote preceded
// by a backslash and the backslashes before a quote (or before the closing quote) doubled. Works on
// UTF-8 as on UTF-16, since only ASCII characters are looked at.
std::string windows_quoted(std::string_view argument);

// The command line for a program and its arguments. The program's path is only put in quotes: the
// first word of a command line ends at the next quote, backslashes are no escape there, and no
// Windows path holds a quote.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace quibbet::shell
