// quibbet-engine.exe as the shell's child on Windows: a console program started with no console
// window (CREATE_NO_WINDOW), its settings quoted by CommandLineToArgvW's rules, its three standard
// streams on anonymous pipes. Anonymous pipes cannot be polled and block on writes, so a thread of
// this object reads each output stream and another writes the commands; the shell's calls only take
// and leave bytes under a lock. A child that stops reading its input blocks only the writer thread:
// unsent() stays where it is and the supervisor ends the engine.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "keys/win32.h"
#include "shell/engine_process.h"
#include "shell/windows_command_line.h"

namespace quibbet::shell {

// Shared with the threads, which end when the engine's pipes close (it ends or is ended).
struct EngineStreams {
  std::mutex mu;
  std::condition_variable wake;
  HANDLE process = nullptr;
  HANDLE input = nullptr;  // the writer thread's; closed by it once `closing` and nothing waits
  std::string output, errors, unsent;
  size_t writing = 0;  // bytes of `unsent` the writer thread is writing now
  bool output_ended = false, errors_ended = false, input_broken = false, closing = false;

  ~EngineStreams() {
    if (process) CloseHandle(process);
  }
};

struct EngineProcess::Platform : EngineStreams {};

namespace {

std::string last_error_text(DWORD error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? win::utf8(text) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) message.pop_back();
  return message;
}

// A pipe whose end `ours` stays in this process (not inherited) and whose other end the child gets.
void make_pipe(HANDLE& read, HANDLE& write, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &inherit, 64 * 1024)) {
    throw std::runtime_error("cannot make pipes for the engine: " + last_error_text(GetLastError()));
  }
  SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

void read_all(std::shared_ptr<EngineStreams> p, HANDLE pipe, bool errors) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard<std::mutex> lock(p->mu);
    (errors ? p->errors : p->output).append(buf, n);
  }
  CloseHandle(pipe);
  std::lock_guard<std::mutex> lock(p->mu);
  (errors ? p->errors_ended : p->output_ended) = true;
}

void write_all(std::shared_ptr<EngineStreams> p) {
  std::unique_lock<std::mutex> lock(p->mu);
  for (;;) {
    p->wake.wait(lock, [&] { return !p->unsent.empty() || p->closing; });
    if (p->unsent.empty()) break;  // closing, and everything was written
    const std::string chunk = p->unsent.substr(0, 64 * 1024);
    p->writing = chunk.size();
    lock.unlock();
    DWORD n = 0;
    const bool ok = WriteFile(p->input, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
    lock.lock();
    p->writing = 0;
    if (!ok) {
      // The engine is gone: what waits will never be read.
      p->input_broken = true;
      p->unsent.clear();
      break;
    }
    p->unsent.erase(0, n);
  }
  CloseHandle(p->input);
  p->input = nullptr;
}

}  // namespace

EngineProcess::EngineProcess(const std::string& program, const std::string& settings)
    : platform_(std::make_shared<Platform>()) {
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write, true);
  make_pipe(out_read, out_write, false);
  make_pipe(err_read, err_write, false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring command_line = win::utf16(windows_command_line(program, {settings}));
  const std::wstring application = win::utf16(program);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info);
  const DWORD error = GetLastError();
  // The child's ends are the child's: our copies would keep its pipes open after it ends.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("cannot run " + program + ": " + last_error_text(error));
  }
  CloseHandle(info.hThread);
  platform_->process = info.hProcess;
  platform_->input = in_write;
  pid_ = static_cast<pid_t>(info.dwProcessId);
  std::thread(read_all, std::shared_ptr<EngineStreams>(platform_), out_read, false).detach();
  std::thread(read_all, std::shared_ptr<EngineStreams>(platform_), err_read, true).detach();
  std::thread(write_all, std::shared_ptr<EngineStreams>(platform_)).detach();
}

EngineProcess::~EngineProcess() { stop(2.0); }

bool EngineProcess::send(const nlohmann::ordered_json& command) {
  std::lock_guard<std::mutex> lock(platform_->mu);
  EngineStreams& p = *platform_;
  if (p.input_broken || p.closing || p.unsent.size() >= MAX_UNSENT) return false;
  p.unsent += command.dump() + "\n";
  p.wake.notify_one();
  return true;
}

void EngineProcess::flush() {}

size_t EngineProcess::unsent() const {
  std::lock_guard<std::mutex> lock(platform_->mu);
  return platform_->unsent.size();
}

std::vector<std::string> EngineProcess::read_lines() {
  {
    std::lock_guard<std::mutex> lock(platform_->mu);
    partial_ += platform_->output;
    platform_->output.clear();
    output_ended_ = platform_->output_ended;
  }
  if (output_ended_ && !ended_at_) ended_at_ = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    lines.push_back(partial_.substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
  return lines;
}

std::string EngineProcess::read_errors() {
  std::string got;
  {
    std::lock_guard<std::mutex> lock(platform_->mu);
    got.swap(platform_->errors);
    errors_ended_ = platform_->errors_ended;
  }
  errors_ += got;
  if (errors_.size() > 4096) errors_.erase(0, errors_.size() - 4096);
  return got;
}

std::optional<int> EngineProcess::exited() {
  if (status_) return status_;
  if (WaitForSingleObject(platform_->process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    status_ = GetExitCodeProcess(platform_->process, &code) ? static_cast<int>(code) : -1;
  } else if (ended_at_ &&
             std::chrono::steady_clock::now() - *ended_at_ >= std::chrono::duration<double>(END_GRACE)) {
    kill_now();
  }
  return status_;
}

void EngineProcess::kill_now() {
  if (status_) return;
  TerminateProcess(platform_->process, 137);
  WaitForSingleObject(platform_->process, 5000);
  DWORD code = 137;
  GetExitCodeProcess(platform_->process, &code);
  status_ = static_cast<int>(code);
}

void EngineProcess::stop(double seconds) {
  {
    // The engine ends when its input closes: the writer closes it once what waits is written.
    std::lock_guard<std::mutex> lock(platform_->mu);
    platform_->closing = true;
    platform_->wake.notify_one();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!exited() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_now();
}

}  // namespace quibbet::shell
