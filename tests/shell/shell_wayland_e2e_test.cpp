// The shell program `quibbet` end to end in a private headless sway session, with no X display: the
// real engine as its child (talk key through its sway bindings, the scripted model), a GTK window on
// Wayland to paste into, and a data control client of the test's own that owns the clipboard before
// (with several types) and reads it back after.
#include <filesystem>
#include <fstream>
#include <random>

#include "../e2e/e2e_support.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "process/child.h"
#include "process/read_file.h"
#include "sway/sway_harness.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

const char* const SWAY_HEARD = " Renée flew to 北京.";

class ShellOnSway : public EngineE2E {
 protected:
  static void SetUpTestSuite() { set_up_parts(false, SWAY_HEARD); }

  void SetUp() override {
    if (auto why = SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<SwayServer>();
    user_ = Keyboard::Default();
    user_->hook([](const KeyEvent&) {});  // binds nothing: it only presses keys
  }
  void TearDown() override {
    user_.reset();
    sway_.reset();
  }

  // The shell in the sway session only (no X display to fall back on), once its engine is ready.
  std::unique_ptr<ChildProcess> start_shell() {
    auto env = engine_env();
    env["DISPLAY"] = "";
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    fs::create_directories(home_ / "config" / "quibbet");
    std::ofstream(home_ / "config" / "quibbet" / "settings.json") << R"({"model": "tiny"})";
    auto shell = std::make_unique<ChildProcess>(std::vector<std::string>{build_dir() + "/quibbet", "--trace"}, env);
    auto ready = shell->wait_line([](const std::string& l) {
      return l.rfind(R"(engine> {"type": "status", "state": "ready", "detail")", 0) == 0;
    }, 120);
    if (!ready) ADD_FAILURE() << "no ready: " << ::testing::PrintToString(shell->lines()) << shell->err();
    return shell;
  }

  // Records the scripted speech with the talk key, pressed on the test's own virtual keyboard.
  void dictate(ChildProcess& shell) {
    const size_t from = shell.lines().size();
    user_->send("right ctrl");
    ASSERT_TRUE(shell.wait_line([](const std::string& l) {
      return l.rfind(R"(engine> {"type": "status", "state": "recording")", 0) == 0;
    }, 20, from)) << ::testing::PrintToString(shell.lines()) << shell.err();
    pulse_->play_file(speech_wav_);
    user_->send("right ctrl");
  }

  // The clipboard's types, or its bytes of one type, as the test's own client reads them.
  static std::optional<std::string> wlclip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {build_dir() + "/quibbet-test-wlclip"};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
      return child::run(argv);
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<Keyboard> user_;
};

TEST_F(ShellOnSway, DictationLandsInAWaylandWindowAndEveryClipboardTypeComesBackByteForByte) {
  // The clipboard before: text, HTML and an image too large for one pipe buffer (random bytes after
  // PNG's signature: the clipboard keeps bytes, it never decodes them).
  std::mt19937 random(7);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 300 * 1024; ++i) png += static_cast<char>(random());
  const std::vector<std::pair<std::string, std::string>> before = {
      {"text/plain;charset=utf-8", "the clipboard from before, ü"},
      {"text/html", "<b>the clipboard</b> from before, ü"},
      {"image/png", png}};
  std::vector<std::string> set = {build_dir() + "/quibbet-test-wlclip", "set"};
  for (const auto& [type, bytes] : before) {
    const fs::path file = dir_ / ("before-" + std::to_string(set.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    set.insert(set.end(), {type, file.string()});
  }
  // It exits once the shell takes the clipboard: what comes back after is the shell's.
  ChildProcess owner(set);
  ASSERT_TRUE(owner.wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) << owner.err();

  WaylandTextWindow window("Notes");
  auto shell = start_shell();
  dictate(*shell);

  EXPECT_TRUE(window.wait_text("Renée flew to 北京.", 60s)) << "the window holds \"" << window.last_text() << "\"\n"
                                                          << ::testing::PrintToString(shell->lines()) << shell->err();
  EXPECT_TRUE(owner.wait_exit(10).has_value()) << "the shell never took the clipboard";

  // Every type back, every byte of it. Not before the window read the dictation: it would have
  // pasted the text from before then.
  for (const auto& entry : before) {
    const std::string& type = entry.first;
    const std::string& bytes = entry.second;
    std::optional<std::string> got;
    EXPECT_TRUE(wait_until([&] { return (got = wlclip({"get", type})) == bytes; }, 10s))
        << type << ": " << (got ? std::to_string(got->size()) + " bytes" : "nothing") << " instead of "
        << bytes.size();
  }
  EXPECT_EQ(wlclip({"types"}), "text/plain;charset=utf-8\ntext/html\nimage/png\n");
}

// foot keeps Ctrl+V for the program that runs in it (a raw `cat` would take it as the byte ^V): the
// text arrives only through its own paste key, Ctrl+Shift+V, and the clipboard is kept.
TEST_F(ShellOnSway, DictationReachesAWaylandTerminalThroughItsOwnPasteKey) {
  if (!child::in_path("foot")) GTEST_SKIP() << "foot is not installed (scripts/setup.sh installs it)";
  const fs::path typed = dir_ / "foot-typed.txt";
  ChildProcess terminal({"/usr/bin/foot", "--title", "Terminal", "/bin/sh", "-c", "stty raw -echo; exec cat > \"$0\"",
                         typed.string()});
  ASSERT_TRUE(wait_until([] { return foreground_app().exe == "foot"; }, 20s)) << terminal.err();
  ClipboardOwner kept("kept on the clipboard");

  auto shell = start_shell();
  dictate(*shell);
  EXPECT_TRUE(wait_until([&] { return read_file(typed) == "Renée flew to 北京."; }, 60s))
      << "the terminal read \"" << read_file(typed) << "\"\n" << ::testing::PrintToString(shell->lines());
  EXPECT_TRUE(wait_until([&] { return wlclip({"get", "text/plain;charset=utf-8"}) == "kept on the clipboard"; }, 10s));
}

// A sway session whose compositor cannot be reached for data control, and no X display: one
// message that names both, and the shell ends.
TEST(ShellOnSwayWithoutAClipboard, SaysWhatIsMissingAndFails) {
  ChildProcess shell({build_dir() + "/quibbet"}, {{"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", "quibbet-no-such-display"},
                                                  {"SWAYSOCK", "/nonexistent/sway-ipc.sock"}});
  EXPECT_EQ(shell.wait_exit(10), 1);
  const std::string err = shell.err();
  EXPECT_NE(err.find("cannot connect to the Wayland display quibbet-no-such-display"), std::string::npos) << err;
  EXPECT_NE(err.find("no X11 (XWayland) display"), std::string::npos) << err;
  EXPECT_NE(err.find("wlroots data control"), std::string::npos) << err;
  size_t messages = 0;  // libwayland may say something of its own before
  for (size_t at = 0; (at = err.find("quibbet:", at)) != std::string::npos; ++at) ++messages;
  EXPECT_EQ(messages, 1u) << err;
}

}  // namespace
}  // namespace quibbet::testing
