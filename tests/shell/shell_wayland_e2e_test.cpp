// The shell program `quibbet` end to end in a private headless Wayland session (sway, KWin), with no X
// display: the real engine as its child (talk key through the compositor: sway's bindings, KDE's global
// shortcuts; the scripted model), a GTK window on Wayland to paste into, and a data control client of
// the test's own that owns the clipboard before (with several types) and reads it back after. One
// compositor serves a whole suite; the talk key is pressed by a keyboard of the test's own (sway's
// virtual keyboard, KWin's fake input), as a user's would.
#include <filesystem>
#include <fstream>
#include <random>

#include "../e2e/e2e_support.h"
#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "kwin/kwin_harness.h"
#include "process/child.h"
#include "process/read_file.h"
#include "sway/sway_harness.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

const char* const WAYLAND_HEARD = " Renée flew to 北京.";

struct OnSway {
  static constexpr const char* NAME = "Sway";
  static std::optional<std::string> unavailable() { return SwayServer::unavailable(); }
  static std::shared_ptr<void> start() { return std::make_shared<SwayServer>(); }
};

struct OnKWin {
  static constexpr const char* NAME = "KWin";
  static std::optional<std::string> unavailable() { return KWinServer::unavailable(); }
  // KWin grants fake input (and the window list) to the engine, which pastes, and to this test,
  // which presses the talk key. The shell itself needs no grant: data control is everyone's.
  static std::shared_ptr<void> start() {
    return std::make_shared<KWinServer>(std::vector<std::string>{
        fs::canonical(build_dir() + "/quibbet-engine").string(), KWinServer::this_program()});
  }
};

template <typename Compositor>
class ShellOnWayland : public EngineE2E {
 protected:
  // The compositor and the user's keyboard live as long as the suite: the compositor's start is
  // the dearest part of a test, and keys sent just after a keyboard appears may be lost.
  static void SetUpTestSuite() {
    set_up_parts(false, WAYLAND_HEARD);
    if ((unavailable_ = Compositor::unavailable())) return;
    try {
      compositor_ = Compositor::start();
      user_ = Keyboard::Default();
      user_->hook([](const KeyEvent&) {});  // binds nothing: it only presses keys
    } catch (const std::exception& e) {
      failed_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    user_.reset();
    compositor_.reset();
    failed_.clear();
    EngineE2E::TearDownTestSuite();
  }

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << Compositor::NAME << " cannot run here: " << *unavailable_;
    ASSERT_TRUE(failed_.empty()) << Compositor::NAME << " did not start: " << failed_;
  }

  // The shell in the Wayland session only (no X display to fall back on), once its engine is ready.
  std::unique_ptr<ChildProcess> start_shell(const std::string& settings = R"({"model": "tiny"})") {
    auto env = engine_env();
    env["DISPLAY"] = "";
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    fs::create_directories(home_ / "config" / "quibbet");
    std::ofstream(home_ / "config" / "quibbet" / "settings.json") << settings;
    auto shell = std::make_unique<ChildProcess>(std::vector<std::string>{build_dir() + "/quibbet", "--trace"}, env);
    auto ready = shell->wait_line([](const std::string& l) {
      return l.rfind(R"(engine> {"type": "status", "state": "ready", "detail")", 0) == 0;
    }, 120);
    if (!ready) ADD_FAILURE() << "no ready: " << ::testing::PrintToString(shell->lines()) << shell->err();
    return shell;
  }

  // Records the scripted speech with the talk key (Shift held with it for a command).
  void dictate(ChildProcess& shell, bool command = false) {
    const size_t from = shell.lines().size();
    user_->send(command ? "shift+right ctrl" : "right ctrl");
    ASSERT_TRUE(shell.wait_line([](const std::string& l) {
      return l.rfind(R"(engine> {"type": "status", "state": "recording")", 0) == 0;
    }, 20, from)) << ::testing::PrintToString(shell.lines()) << shell.err();
    pulse_->play_file(speech_wav_);
    user_->send("right ctrl");
  }

  // A dictation (text with é and 北京) lands in a focused Wayland window through the shell, and the
  // clipboard from before (text, HTML, a PNG) comes back byte for byte.
  void dictation_lands_in_a_window_and_every_clipboard_type_comes_back();

  // The commands the shell sent of this kind, as its trace shows them.
  static std::vector<OJson> sent(ChildProcess& shell, const std::string& cmd) {
    std::vector<OJson> found;
    for (const auto& line : shell.lines()) {
      if (line.rfind("shell> ", 0) != 0) continue;
      OJson j = OJson::parse(line.substr(7));
      if (j.value("cmd", "") == cmd) found.push_back(j);
    }
    return found;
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

  static inline std::optional<std::string> unavailable_;
  static inline std::string failed_;
  static inline std::shared_ptr<void> compositor_;
  static inline std::unique_ptr<Keyboard> user_;
};

template <typename Compositor>
void ShellOnWayland<Compositor>::dictation_lands_in_a_window_and_every_clipboard_type_comes_back() {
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

class ShellOnSway : public ShellOnWayland<OnSway> {};
class ShellOnKWin : public ShellOnWayland<OnKWin> {};

TEST_F(ShellOnSway, DictationLandsInAWaylandWindowAndEveryClipboardTypeComesBackByteForByte) {
  dictation_lands_in_a_window_and_every_clipboard_type_comes_back();
}

TEST_F(ShellOnKWin, DictationLandsInAWaylandWindowAndEveryClipboardTypeComesBackByteForByte) {
  dictation_lands_in_a_window_and_every_clipboard_type_comes_back();
}

// Tried on sway only, as the engine's part in them is the same on KWin: a terminal (foot crashed under a
// headless KWin) and command mode.
//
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

// Shift with the talk key: the engine's Ctrl+C copies the window's selection into the shell through
// data control, the spoken instruction and that selection go to the local AI (the LM Studio
// stand-in), and the engine's Ctrl+V puts its answer in place of the selection. The clipboard from
// before comes back.
TEST_F(ShellOnSway, CommandModeReplacesTheSelectionOfAWaylandWindowWithTheRewrite) {
  start_lmstudio();
  script_chat("Renée flies to 北京 on Monday.");
  ClipboardOwner kept("kept on the clipboard");
  WaylandTextWindow window("Doc", "please fix this sentense, ü", /*select_all=*/true);
  auto shell = start_shell(R"({"model": "tiny", "ai": "light"})");
  ASSERT_TRUE(shell->wait_line([](const std::string& l) { return l == R"(engine> {"type": "ai", "ready": true})"; },
                               120))
      << ::testing::PrintToString(shell->lines()) << shell->err();

  dictate(*shell, /*command=*/true);
  EXPECT_TRUE(window.wait_text("Renée flies to 北京 on Monday.", 60s))
      << "the window holds \"" << window.last_text() << "\"\n" << ::testing::PrintToString(shell->lines())
      << shell->err();
  const auto rewrites = sent(*shell, "rewrite");
  ASSERT_EQ(rewrites.size(), 1u) << ::testing::PrintToString(shell->lines());
  EXPECT_EQ(rewrites[0]["selection"], "please fix this sentense, ü");
  EXPECT_EQ(rewrites[0]["instruction"], "Renée flew to 北京.");
  EXPECT_TRUE(wait_until([&] { return wlclip({"get", "text/plain;charset=utf-8"}) == "kept on the clipboard"; }, 10s));
}

// A Wayland session of either compositor that cannot be reached for data control, and no X display:
// one message that names both, and the shell ends.
TEST(ShellOnWaylandWithoutAClipboard, SaysWhatIsMissingAndFails) {
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> sessions = {
      {"sway", {{"SWAYSOCK", "/nonexistent/sway-ipc.sock"}, {"XDG_CURRENT_DESKTOP", ""}}},
      {"KDE", {{"SWAYSOCK", ""}, {"XDG_CURRENT_DESKTOP", "KDE"}}}};
  for (const auto& [desktop, env] : sessions) {
    SCOPED_TRACE(desktop);
    std::map<std::string, std::string> all = env;
    all["DISPLAY"] = "";
    all["WAYLAND_DISPLAY"] = "quibbet-no-such-display";
    ChildProcess shell({build_dir() + "/quibbet"}, all);
    EXPECT_EQ(shell.wait_exit(10), 1);
    const std::string err = shell.err();
    EXPECT_NE(err.find("this " + desktop + " session gives Quibbet no clipboard"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot connect to the Wayland display quibbet-no-such-display"), std::string::npos) << err;
    EXPECT_NE(err.find("no X11 (XWayland) display"), std::string::npos) << err;
    EXPECT_NE(err.find("wlroots data control"), std::string::npos) << err;
    size_t messages = 0;  // libwayland may say something of its own before
    for (size_t at = 0; (at = err.find("quibbet:", at)) != std::string::npos; ++at) ++messages;
    EXPECT_EQ(messages, 1u) << err;
  }
}

}  // namespace
}  // namespace quibbet::testing
