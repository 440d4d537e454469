// Child processes on Windows: CreateProcessW with no console window, the standard streams on NUL,
// only those handles inherited, and a wait that terminates the child when its time runs out.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/process.h"

namespace quibbet {
namespace {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it has white space
// or quotes (or is empty), with backslashes doubled only where they precede a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block: "NAME=value" entries, sorted by name ignoring case as Windows expects,
// each ending in a null, and one more null at the end.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& entry : env) entries.push_back(wide(entry));
  const auto name = [](const std::wstring& e) {
    // "=C:=C:\..." entries keep their leading "=" in the name.
    const size_t equals = e.find(L'=', 1);
    return e.substr(0, equals);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(name(a).c_str(), -1, name(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  if (entries.empty()) block += L'\0';
  return block;
}

RunError start_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return RunError::not_found;
    case ERROR_ACCESS_DENIED: return RunError::permission_denied;
    default: return RunError::os_error;
  }
}

// The DLL search folder is one per process and children inherit it. The packaged engine sets it to
// its own library folder, which must not leak into the tool's process; it is cleared only while the
// child is being created, so that the engine's own threads can go on loading from it meanwhile.
std::mutex dll_directory_lock;

struct Started {
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
};

Started create(const std::wstring& program, std::wstring& command_line, const std::wstring* cwd,
                 std::wstring& environment, STARTUPINFOEXW& startup) {
  Started started;
  std::lock_guard lock(dll_directory_lock);
  std::wstring own_folder(MAX_PATH, L'\0');
  DWORD length = GetDllDirectoryW(static_cast<DWORD>(own_folder.size()), own_folder.data());
  if (length >= own_folder.size()) {
    own_folder.resize(length);
    length = GetDllDirectoryW(static_cast<DWORD>(own_folder.size()), own_folder.data());
  }
  own_folder.resize(length < own_folder.size() ? length : 0);
  if (!own_folder.empty()) SetDllDirectoryW(nullptr);
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      cwd ? cwd->c_str() : nullptr, &startup.StartupInfo, &started.info)) {
    started.error = GetLastError();
  }
  if (!own_folder.empty()) SetDllDirectoryW(own_folder.c_str());
  return started;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& args, const RunOptions& options,
                      std::chrono::milliseconds timeout) {
  if (args.empty()) return {0, RunError::os_error};
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  const std::wstring program = wide(args[0]);
  std::wstring command_line;
  for (const auto& arg : args) append_argument(command_line, wide(arg));
  std::wstring environment = environment_block(options.env);
  const std::wstring cwd = wide(options.cwd);

  // The child's three standard streams on NUL, and no other handle of ours in it.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) return {0, RunError::os_error};
  SIZE_T attributes_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  std::vector<char> attributes(attributes_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &attributes_size)) {
    CloseHandle(null_device);
    return {0, RunError::os_error};
  }
  HANDLE inherited[] = {null_device};
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited), nullptr,
                            nullptr);
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device;
  startup.StartupInfo.hStdOutput = null_device;
  startup.StartupInfo.hStdError = null_device;
  startup.lpAttributeList = list;

  const Started started = create(program, command_line, cwd.empty() ? nullptr : &cwd, environment, startup);
  DeleteProcThreadAttributeList(list);
  CloseHandle(null_device);
  if (started.error) return {0, start_error(started.error)};
  CloseHandle(started.info.hThread);

  const HANDLE process = started.info.hProcess;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
  RunResult result;
  if (WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    result.status = static_cast<int>(code);
  } else {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    result.error = RunError::timeout;
  }
  CloseHandle(process);
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) env.push_back(utf8_of(entry));
  FreeEnvironmentStringsW(block);
  return env;
}

std::string home_folder() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return utf8_of(std::wstring_view(buffer, length));
  wchar_t drive[MAX_PATH], path[MAX_PATH];
  const DWORD drive_length = GetEnvironmentVariableW(L"HOMEDRIVE", drive, MAX_PATH);
  const DWORD path_length = GetEnvironmentVariableW(L"HOMEPATH", path, MAX_PATH);
  if (drive_length > 0 && drive_length < MAX_PATH && path_length > 0 && path_length < MAX_PATH) {
    return utf8_of(std::wstring(drive, drive_length) + std::wstring(path, path_length));
  }
  return "";
}

std::string executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "" : utf8_of(std::wstring_view(path).substr(0, slash));
}

PathStyle path_style() { return {';', true}; }

}  // namespace quibbet
