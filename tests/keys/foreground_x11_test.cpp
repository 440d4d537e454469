// The foreground application and the menu mask on a private Xvfb, with and without a window manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keys/foreground.h"
#include "x11/x11_harness.h"

namespace quibbet {
namespace {

using namespace quibbet::testing;
namespace fs = std::filesystem;

// The lower-cased file name the test window program is expected to report as its executable.
constexpr const char* TEST_EXE = "quibbet-test-window";

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A copy of the test window program under another name, removed with the object.
class ProgramCopy {
 public:
  // mkdtemp replaces the XXXXXX in place. A failure throws, so no copy is made in an unknown
  // place.
  explicit ProgramCopy(const std::string& name) {
    char pattern[] = "/tmp/quibbet-fg-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ / name;
    fs::copy_file(TestWindow::program(), path_);
  }
  // The whole temporary directory goes, including the copied program.
  ~ProgramCopy() { fs::remove_all(dir_); }
  std::string path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

// Each test gets its own X display server with a window manager.
class ForegroundX11 : public ::testing::Test {
 protected:
  XDisplayServer server_;
};

TEST_F(ForegroundX11, ActiveWindowGivesItsExecutableAndTitle) {
  TestWindow window("Notes — draft 2");
  ASSERT_TRUE(window.wait_active());
  EXPECT_EQ(foreground_app(), (AppIdentity{TEST_EXE, "Notes — draft 2"}));
}

TEST_F(ForegroundX11, FollowsTheActiveWindow) {
  TestWindow first("first");
  ASSERT_TRUE(first.wait_active());
  TestWindow second("second");
  ASSERT_TRUE(second.wait_active());
  EXPECT_EQ(foreground_app().title, "second");
}

// The cut counts code points, not bytes. 600 two-byte é become 511 é, or 1022 bytes. In the mixed
// row the leading x counts, leaving 510 ж. A lone byte that is not valid UTF-8 becomes U+FFFD, the
// bytes EF BF BD.
TEST_F(ForegroundX11, TitleIsCutAt511CodePoints) {
  struct Row {
    const char* what;
    std::string title;
    std::string expected;
  };
  const Row rows[] = {
      {"short", "Inbox", "Inbox"},
      {"ASCII", repeat("a", 600), repeat("a", 511)},
      {"two-byte", repeat("é", 600), repeat("é", 511)},
      {"three-byte, exactly 511", repeat("日", 511), repeat("日", 511)},
      {"four-byte", repeat("😀", 512), repeat("😀", 511)},
      {"mixed", "x" + repeat("ж", 700), "x" + repeat("ж", 510)},
      {"broken UTF-8", "ok \xC3 ok", "ok \xEF\xBF\xBD ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestWindow window(row.title);
    ASSERT_TRUE(window.wait_active());
    EXPECT_EQ(foreground_app().title, row.expected);
  }
}

// The WM_NAME bytes are Latin-1 (E9 é, E8 è), and the title must come back as UTF-8.
TEST_F(ForegroundX11, Latin1TitleWhenThereIsNoUtf8Title) {
  // The test program always sets _NET_WM_NAME; a window of an old toolkit has only WM_NAME. Remove
  // the UTF-8 title from the outside to get one.
  TestWindow::Options options;
  options.title = "unused";
  options.wm_name = "Caf\xE9 cr\xE8me";
  TestWindow window(options);
  ASSERT_TRUE(window.wait_active());
  delete_property(window.id(), "_NET_WM_NAME");
  EXPECT_EQ(foreground_app().title, "Café crème");
}

// Lower-casing covers non-ASCII letters too: Ü becomes ü.
TEST_F(ForegroundX11, ExecutableNameIsLowerCasedFileName) {
  ProgramCopy program("Notizen-ÜBER-Tool");
  TestWindow::Options options;
  options.title = "t";
  options.executable = program.path();
  TestWindow window(options);
  ASSERT_TRUE(window.wait_active());
  EXPECT_EQ(foreground_app(), (AppIdentity{"notizen-über-tool", "t"}));
}

TEST_F(ForegroundX11, ExecutableRemovedSinceItStartedKeepsItsName) {
  auto program = std::make_unique<ProgramCopy>("Editor");
  TestWindow::Options options;
  options.title = "t";
  options.executable = program->path();
  TestWindow window(options);
  ASSERT_TRUE(window.wait_active());
  // The file is removed while its process runs. The reported name must still be the file name,
  // without the kernel's suffix.
  program.reset();  // the kernel now reports ".../Editor (deleted)"
  EXPECT_EQ(foreground_app(), (AppIdentity{"editor", "t"}));
}

TEST_F(ForegroundX11, UnknownProcessKeepsTheTitle) {
  TestWindow::Options no_pid;
  no_pid.title = "no pid";
  no_pid.pid = false;
  TestWindow::Options remote;
  remote.title = "remote";
  remote.machine = "elsewhere.example";
  struct Row {
    const char* what;
    TestWindow::Options options;
  };
  // When the process is unknown, either through no pid property or a client on another machine,
  // the executable is empty but the title is kept.
  const Row rows[] = {{"no _NET_WM_PID", no_pid}, {"a client on another machine", remote}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestWindow window(row.options);
    ASSERT_TRUE(window.wait_active());
    EXPECT_EQ(foreground_app(), (AppIdentity{"", row.options.title}));
  }
}

TEST_F(ForegroundX11, NoActiveWindowGivesNothing) {
  { TestWindow gone("closed"); }
  // The window is closed at the end of the block. This waits until no window is active before
  // asking.
  EXPECT_TRUE(wait_until([] { return active_window() == 0; }));
  EXPECT_EQ(foreground_app(), AppIdentity{});
}

TEST_F(ForegroundX11, StaleWindowManagerAnnouncementIsNotTrusted) {
  TestWindow first("was active");
  ASSERT_TRUE(first.wait_active());
  // The window manager dies; its _NET_ACTIVE_WINDOW stays on the root window, now stale.
  server_.stop_window_manager();
  TestWindow second("has the focus");
  set_focus(second.child());
  ASSERT_EQ(active_window(), first.id());
  EXPECT_EQ(foreground_app(), (AppIdentity{TEST_EXE, "has the focus"}));
}

// Four threads each ask ten times at once. Every answer must match, so each counter reaches 10.
TEST_F(ForegroundX11, AnswersOnManyThreadsAtOnce) {
  TestWindow window("shared");
  ASSERT_TRUE(window.wait_active());
  std::vector<std::thread> threads;
  std::vector<int> right(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) right[t] += foreground_app() == AppIdentity{TEST_EXE, "shared"};
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, std::vector<int>(4, 10));
}

TEST_F(ForegroundX11, MaskMenuTapsAKeyThatTypesNothing) {
  KeyListener heard;
  // mask_menu must send exactly one press and one release, of the same keycode, for a key with no
  // name.
  mask_menu();
  ASSERT_TRUE(heard.wait_for([](const auto& keys) { return keys.size() >= 2; }));
  auto keys = heard.keys();
  ASSERT_EQ(keys.size(), 2u) << describe(keys);
  EXPECT_EQ(keys[0], (HeardKey{"", keys[0].keycode, true}));
  EXPECT_EQ(keys[1], (HeardKey{"", keys[0].keycode, false}));
}

class ForegroundWithoutWindowManager : public ::testing::Test {
 protected:
  XDisplayServer server_{{.window_manager = false}};
};

// A mapped window that never received focus does not count as the foreground app.
TEST_F(ForegroundWithoutWindowManager, NothingInFrontGivesNothing) {
  TestWindow window("mapped, never focused");
  EXPECT_EQ(foreground_app(), AppIdentity{});
}

TEST_F(ForegroundWithoutWindowManager, FocusedWindowIsFoundFromItsChild) {
  TestWindow other("other");
  TestWindow window("focused");
  // Focus is set on the child window. The answer must still be the top-level window that owns it.
  set_focus(window.child());
  EXPECT_EQ(foreground_app(), (AppIdentity{TEST_EXE, "focused"}));
}

TEST(ForegroundNoDisplay, GivesNothing) {
  const char* previous = std::getenv("DISPLAY");
  std::string saved = previous ? previous : "";
  // DISPLAY is pointed at a display expected not to exist. The previous value is restored
  // afterwards, or the variable is unset if there was none.
  setenv("DISPLAY", ":65302", 1);
  EXPECT_EQ(foreground_app(), AppIdentity{});
  mask_menu();  // does nothing, and doesn't fail
  if (previous) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace quibbet
