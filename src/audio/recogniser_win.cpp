// Windows: cuBLAS and cuDNN may ship in nvidia\<name>\bin beside the program; those folders join the
// DLL search path (and the front of PATH, for libraries that load others by name) for the life of the
// process.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// ggml_backend_load turns its narrow path into the wide one it loads through the C runtime's code
// page, not UTF-8, so a program folder with any other letter ("C:\Quibbet Zoë\") names a folder that
// does not exist. The module is loaded here by its wide path instead (its own imports searched for
// beside it), and ggml gets the bare file name: Windows answers a load by a bare name with the module
// of that name already in the process, before any search. The handle stays for the life of the
// process, as ggml keeps its own. Should this load fail, ggml's own attempt finds the same file
// first (the program's folder leads the search order) and fails the same way, saying so.
std::string ggml_module_load_name(const std::filesystem::path& file) {
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);  // no dialog for a missing import
  SetErrorMode(mode | SEM_FAILCRITICALERRORS);
  LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetErrorMode(mode);
  const std::u8string name = file.filename().u8string();
  return std::string(name.begin(), name.end());
}

namespace {

// Whether the watched input (a pipe from the shell) has closed with nothing left to read. Other kinds
// of input (a console, a file) are not watched.
bool input_closed(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_PIPE) return false;
  DWORD unread = 0;
  return !PeekNamedPipe(handle, nullptr, 0, nullptr, &unread, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace

std::string vulkan_unusable(const InputWatch& input) {
  // Devices named by the user are ggml's to take, whatever their type (the tests' software device).
  if (const char* named = std::getenv("GGML_VK_VISIBLE_DEVICES"); named && *named) return {};
  // Asked in this process (the loader unloads the drivers when the instance ends, and FreeLibrary
  // unloads the loader), on a thread of its own so that a driver that hangs cannot hold the start-up:
  // past the time the thread is left to itself, with whatever the driver holds.
  struct Answer {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::string> text;
  };
  const auto answer = std::make_shared<Answer>();
  std::thread([answer] {
    std::string text;
    try {
      text = vulkan_unusable_here();
    } catch (const std::exception& e) {
      text = std::string("the Vulkan check failed (") + e.what() + ")";
    }
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->text = std::move(text);
    answer->done.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(VULKAN_CHECK_SECONDS));
  std::unique_lock<std::mutex> lock(answer->mu);
  while (!answer->text) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return VULKAN_CHECK_SILENT;
    // The input has no wake-up of its own here: it is looked at every 50 ms.
    answer->done.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    if (!answer->text && input.fd >= 0 && input_closed(input.fd)) {
      lock.unlock();
      if (input.closed) input.closed();
      return VULKAN_CHECK_SILENT;
    }
  }
  return *answer->text;
}

// The check runs in this process, when it is asked.
void start_vulkan_check() {}

}  // namespace quibbet
