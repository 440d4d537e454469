// Windows: OpenCC's configurations and dictionaries ship in the opencc folder beside the program.
#include <windows.h>

#include "text/chinese.h"

namespace quibbet {

std::string chinese_config(std::string_view name) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::string(name);
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  exe.resize(exe.find_last_of(L"\\/") + 1);  // keeps the separator; npos + 1 is 0
  const int size = WideCharToMultiByte(CP_UTF8, 0, exe.data(), static_cast<int>(exe.size()), nullptr, 0, nullptr, nullptr);
  std::string folder(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, exe.data(), static_cast<int>(exe.size()), folder.data(), size, nullptr, nullptr);
  return folder + "opencc\\" + std::string(name);
}

}  // namespace quibbet
