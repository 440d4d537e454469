// Windows: cuBLAS and cuDNN may ship in nvidia\<name>\bin beside the program; those folders join the
// DLL search path (and the front of PATH, for libraries that load others by name) for the life of the
// process.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>

#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"
#include "audio/vulkan_probe.h"
#include "text/utf8.h"

namespace quibbet {

void add_cuda_dlls() {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return;
  const std::filesystem::path root = std::filesystem::path(exe).parent_path();
  for (const wchar_t* name : {L"cublas", L"cudnn"}) {
    const std::filesystem::path bin = root / L"nvidia" / name / L"bin";
    std::error_code ec;
    if (!std::filesystem::is_directory(bin, ec)) continue;
    AddDllDirectory(bin.c_str());
    std::wstring path = bin.wstring() + L";";
    if (const wchar_t* old = _wgetenv(L"PATH")) path += old;
    SetEnvironmentVariableW(L"PATH", path.c_str());
    _wputenv_s(L"PATH", path.c_str());
  }
}

std::string gpu_device_text(std::string_view backend) {
  return ascii_lower(backend);
}

bool report_gpu_fallback() { return true; }

std::filesystem::path ggml_module_folder() {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return {};
  return std::filesystem::path(exe).parent_path();
}

std::string ggml_module_file(std::string_view name) { return "ggml-" + std::string(name) + ".dll"; }

std::string vulkan_unusable() {
  // Devices named by the user are ggml's to take, whatever their type (the tests' software device).
  if (const char* named = std::getenv("GGML_VK_VISIBLE_DEVICES"); named && *named) return {};
  // Asked in this process: the loader unloads the drivers when the instance ends, and FreeLibrary
  // unloads the loader.
  return vulkan_unusable_here();
}

// The check runs in this process, when it is asked.
void start_vulkan_check() {}

}  // namespace quibbet
