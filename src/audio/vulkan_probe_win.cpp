// Asks the Vulkan loader which devices it has, in this process (see vulkan_probe.h). On Windows the
// loader is vulkan-1.dll, which GPU drivers install; ggml's Vulkan module imports it, so a machine
// without it could not load that module at all, and ggml would say no more than that.
#define VK_NO_PROTOTYPES
#include <windows.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/vulkan_devices.h"
#include "audio/vulkan_probe.h"

namespace quibbet {
namespace {

// The system's text for a Windows error code, in UTF-8, without its line end.
std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(size > 0 ? size : 0));
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  }
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace

std::string vulkan_unusable_here() {
  // Looked for as the module's import is: the program's folder, the system folders, then PATH. No
  // error box when a DLL there is damaged.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
  HMODULE loader = LoadLibraryW(L"vulkan-1.dll");
  const DWORD load_error = GetLastError();
  SetThreadErrorMode(old_mode, nullptr);
  if (!loader) return std::string(protocol::gpu::NO_LOADER) + " (vulkan-1.dll: " + error_text(load_error) + ")";
  const auto get =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(reinterpret_cast<void*>(GetProcAddress(loader, "vkGetInstanceProcAddr")));
  const std::string unusable = vulkan_devices_unusable(get);
  FreeLibrary(loader);
  return unusable;
}

}  // namespace quibbet
