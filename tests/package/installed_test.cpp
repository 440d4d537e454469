// The installed package on real parts: its shell (QUIBBET_INSTALLED_SHELL, /usr/bin/quibbet) starts its
// own engine from the private library folder, which loads whisper.cpp and ggml from there and nothing
// from the build or the machine's build cache, and one dictation lands in a GTK text window. Run by
// install_test.sh between installing and purging the package, never on its own.
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../e2e/e2e_support.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

const char* const PRIVATE_FOLDER = "/usr/lib/quibbet/";

// The children of `parent` (from /proc/PID/stat: the field after the parenthesised name).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// The files a process has mapped (/proc/PID/maps), each once.
std::set<std::string> mapped_files(pid_t pid) {
  std::set<std::string> files;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

class InstalledPackage : public EngineE2E {
 protected:
  static std::string shell_program() {
    const char* shell = std::getenv("QUIBBET_INSTALLED_SHELL");
    return shell ? shell : "";
  }
};

TEST_F(InstalledPackage, TheInstalledShellDictatesWithItsOwnEngineAndLibraries) {
  const std::string shell_path = shell_program();
  ASSERT_FALSE(shell_path.empty()) << "QUIBBET_INSTALLED_SHELL names no program: run install_test.sh";
  ASSERT_TRUE(fs::is_symlink(shell_path)) << shell_path;

  auto window = open_text_window();
  auto env = engine_env();
  const fs::path config = home_ / "config";
  env["XDG_CONFIG_HOME"] = config.string();
  fs::create_directories(config / "quibbet");
  std::ofstream(config / "quibbet" / "settings.json") << R"({"model": "tiny"})";

  ChildProcess shell({shell_path, "--trace"}, env);
  auto ready = shell.wait_line([](const std::string& l) {
    return l.rfind(R"(engine> {"type": "status", "state": "ready")", 0) == 0;
  }, 120);
  ASSERT_TRUE(ready) << ::testing::PrintToString(shell.lines()) << shell.err();

  // The shell is the installed one, and so is the engine it started, with the libraries beside it.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/exe", ec).string(),
            std::string(PRIVATE_FOLDER) + "quibbet");
  const auto children = children_of(shell.pid());
  pid_t engine = -1;
  for (pid_t child : children) {
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string() ==
        std::string(PRIVATE_FOLDER) + "quibbet-engine") {
      engine = child;
    }
  }
  ASSERT_NE(engine, -1) << "no engine from " << PRIVATE_FOLDER << " among the shell's children";
  const auto files = mapped_files(engine);
  for (const char* library : {"libwhisper.so.1", "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so"}) {
    EXPECT_TRUE(files.count(std::string(PRIVATE_FOLDER) + library)) << library << " not mapped from the package";
  }
  for (const auto& file : files) {
    EXPECT_EQ(file.find("/var/cache/quibbet"), std::string::npos) << file;
    EXPECT_NE(file.rfind(build_dir(), 0), 0u) << file;
  }

  // One dictation, end to end: talk key, speech into the microphone, the text in the window.
  const size_t from = shell.lines().size();
  tap("Control_R");
  ASSERT_TRUE(shell.wait_line([](const std::string& l) {
    return l.rfind(R"(engine> {"type": "status", "state": "recording")", 0) == 0;
  }, 10, from));
  pulse_->play_file(speech_wav_);
  tap("Control_R");
  auto text_at = shell.wait_line([](const std::string& l) { return l.rfind(R"(engine> {"type": "text")", 0) == 0; },
                                 180, from);
  ASSERT_TRUE(text_at) << ::testing::PrintToString(shell.lines()) << shell.err();
  const std::string text = OJson::parse(shell.lines()[*text_at].substr(8))["text"];
  EXPECT_NE(text.find("four"), std::string::npos) << text;
  EXPECT_TRUE(wait_until([&] { return window_text(*window) == text; })) << window_text(*window);
}

}  // namespace
}  // namespace quibbet::testing
