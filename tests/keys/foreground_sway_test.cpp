// The foreground application under a private headless sway, through its IPC.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "sway/sway_harness.h"
#include "sway_fixture.h"

namespace quibbet {

void PrintTo(const AppIdentity& app, std::ostream* out) {
  *out << "{exe \"" << app.exe << "\", title \"" << app.title << "\"}";
}

namespace {

using testing::WaylandTextWindow;

// The executable of a process as the kernel names it, read independently of the code under test.
std::string executable_name(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename().string();
}

using ForegroundSway = SwaySessionTest;

TEST_F(ForegroundSway, FocusedWaylandWindowGivesItsExecutableAndTitleAndFollowsTheFocus) {
  // An empty workspace has the focus: no application.
  EXPECT_EQ(foreground_app(), AppIdentity{});

  WaylandTextWindow first("Notes — draft 2");
  const AppIdentity expected_first{executable_name(first.pid()), "Notes — draft 2"};
  ASSERT_FALSE(expected_first.exe.empty());
  EXPECT_EQ(foreground_app(), expected_first);

  WaylandTextWindow second("北京 notes");
  EXPECT_EQ(foreground_app(), (AppIdentity{executable_name(second.pid()), "北京 notes"}));

  // The second window gone, the focus returns to the first.
  sway_->swaymsg({"[title=\"^北京\"]", "kill"});
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = foreground_app() == expected_first;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back) << "foreground is still \"" << foreground_app().title << "\"";
}

}  // namespace
}  // namespace quibbet
