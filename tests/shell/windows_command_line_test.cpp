// The engine's settings reach it whole on Windows only if the shell writes its command line by the
// rules CommandLineToArgvW reads it with.
#include <gtest/gtest.h>

#include "shell/windows_command_line.h"

namespace quibbet::shell {
namespace {

// The arguments after the first word, split by CommandLineToArgvW's documented rules: white space
// outside quotes ends an argument; 2n backslashes before a quote are n backslashes and the quote
// opens or closes quoting; 2n+1 backslashes before a quote are n backslashes and a quote; other
// backslashes are themselves; inside quotes, "" is a quote that also ends the quoting.
std::vector<std::string> split_arguments(const std::string& line) {
  size_t at = 0;
  // The program's path: up to the closing quote, no escapes.
  if (line[0] == '"') {
    at = line.find('"', 1) + 1;
  } else {
    at = line.find_first_of(" \t");
    if (at == std::string::npos) return {};
  }
  std::vector<std::string> args;
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
      if (at < line.size() && line[at] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          arg += '"';
          quoted = false;
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        arg.append(backslashes, '\\');
        if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) arg += line[at++];
      }
    }
    args.push_back(arg);
  }
}

TEST(WindowsCommandLine, QuotesWhatCommandLineToArgvWWouldSplitOrUnescape) {
  struct Case {
    const char* name;
    std::string argument, quoted;
  } cases[] = {
      {"plain", "tiny", "tiny"},
      {"backslashes alone stay", R"(C:\models\a.bin)", R"(C:\models\a.bin)"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
      {"trailing backslash", R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"trailing backslashes", R"(x \\)", R"("x \\\\")"},
      {"JSON settings", R"({"model": "C:\\Zoë\\tiny.bin"})", R"("{\"model\": \"C:\\Zoë\\tiny.bin\"}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_quoted(c.argument), c.quoted) << c.name;
    const std::string line = windows_command_line(R"(C:\Program Files\Quibbet\quibbet-engine.exe)", {c.argument});
    EXPECT_EQ(split_arguments(line), std::vector<std::string>{c.argument}) << c.name << ": " << line;
  }
}

TEST(WindowsCommandLine, SeveralAwkwardArgumentsComeBackWhole) {
  const std::vector<std::string> args = {R"(a\\)", R"(\"\)", " ", R"("")", R"(\\server\share\)", "a\"b c\\\\\"", "\\"};
  const std::string line = windows_command_line(R"(C:\q\quibbet-engine.exe)", args);
  EXPECT_EQ(split_arguments(line), args) << line;
}

}  // namespace
}  // namespace quibbet::shell
