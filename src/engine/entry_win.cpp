// Windows: the command line is UTF-16 (argv holds it in the ANSI code page, which loses every
// character outside it), and the C runtime's streams start in text mode, which writes "\r\n" for
// "\n" and takes a 0x1A byte on input for the end of it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

#include "engine/entry.h"
#include "keys/win32.h"

namespace quibbet {

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> args(nullptr, LocalFree);
  args.reset(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> out;
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(win::utf8(args.get()[i]));
  return out;
}

void use_binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quibbet
