/*
 * Builds a Windows command line from a program and its arguments. Each argument is quoted by the C
 * runtime's splitting rules, so a program that splits the line that way gets back the same
 * strings.
 */
#include "shell/windows_command_line.h"

namespace quibbet::shell {

std::string windows_quoted(std::string_view argument) {
  // An empty argument still gets quotes, since "" is the only way to pass it.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  for (size_t at = 0;; ++at) {
    size_t backslashes = 0;
    while (at < argument.size() && argument[at] == '\\') {
      ++backslashes;
      ++at;
    }
    if (at == argument.size()) {
      // The closing quote follows: every backslash before it is doubled, so that it stays a quote.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (argument[at] == '"') {
      // One backslash before a quote becomes three backslashes and the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(argument[at]);
  }
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& argument : arguments) line += " " + windows_quoted(argument);
  return line;
}

}  // namespace quibbet::shell
