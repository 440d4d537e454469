// The shell's notification-area icon on a private session bus: a stand-in watcher that draws the item
// as a host does (status_notifier_host.py), the shell `quibbet` with a stand-in engine whose events the
// test plays (stand_in_engine.py's "relay"), on a private X display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine_process.h"
#include "process/read_file.h"
#include "x11/x11_harness.h"

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;

// The JSON after `prefix` of the first line from `from` on that starts with it and satisfies `pred`.
std::optional<OJson> wait_json(ChildProcess& p, const std::string& prefix,
                               const std::function<bool(const OJson&)>& pred, size_t from = 0,
                               double seconds = 20) {
  std::optional<OJson> found;
  p.wait_line(
      [&](const std::string& line) {
        if (line.rfind(prefix, 0) != 0) return false;
        OJson value = OJson::parse(line.substr(prefix.size()));
        if (!pred(value)) return false;
        found = std::move(value);
        return true;
      },
      seconds, from);
  return found;
}

// Whether a MENU line shows the entry `path` checked as `checked` (true, false; null: no toggle).
bool menu_has(const OJson& menu, const std::string& path, const OJson& checked) {
  for (const OJson& entry : menu) {
    if (entry[0] == path && entry[1] == checked) return true;
  }
  return false;
}

class ShellTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<XDisplayServer>(XDisplayServer::Options{false});
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("quibbet-tray-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    for (const char* sub : {"config/quibbet", "engine", "bin", "data"}) fs::create_directories(dir_ / sub);
    ASSERT_EQ(mkfifo((dir_ / "engine" / "relay").c_str(), 0600), 0);
    // The desktop's opener: says what it was asked to open.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "opened").string() << "\"\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
    const auto at = bus_->wait_line([](const std::string& l) { return !l.empty(); }, 10);
    ASSERT_TRUE(at) << bus_->err();
    address_ = bus_->lines()[*at];
  }
  void TearDown() override {
    bus_.reset();
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> bus_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  std::unique_ptr<ChildProcess> start_host() {
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUIBBET_TRAY_HOST}, bus_env());
    EXPECT_TRUE(host->wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) << host->err();
    return host;
  }

  std::unique_ptr<ChildProcess> start_shell() {
    auto env = bus_env();
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    env["STAND_IN_DIR"] = (dir_ / "engine").string();
    env["STAND_IN_PLAN"] = "relay";
    const char* path = std::getenv("PATH");
    env["PATH"] = (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{build_dir() + "/quibbet", "--trace", "--engine", QUIBBET_STAND_IN_ENGINE},
        env);
  }

  // An event line as if the engine wrote it.
  void play(const OJson& event) { std::ofstream(dir_ / "engine" / "relay") << event.dump() << "\n"; }

  std::string commands() { return read_file(dir_ / "engine" / "commands-1"); }

  static std::unique_ptr<XDisplayServer> display_;
  fs::path dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::string address_;
};

std::unique_ptr<XDisplayServer> ShellTray::display_;

const auto READY_ICON = [](const OJson& icon) {
  return icon["icon"] == "audio-input-microphone" &&
         icon["tooltip"].get<std::string>().rfind("Ready", 0) == 0;
};

// Each engine event, and how the host draws the item after it (from the properties it reads again
// when the item signals a change). Errors still go to notifications.
TEST_F(ShellTray, TheItemRegistersAndItsPictureFollowsTheEngine) {
  auto host = start_host();
  ChildProcess notifications({"/usr/bin/python3", QUIBBET_NOTIFICATION_SERVICE}, bus_env());
  ASSERT_TRUE(notifications.wait_line([](const std::string& l) { return l == "OWNED"; }, 20))
      << notifications.err();
  fs::create_directories(dir_ / "config" / "quibbet");
  std::ofstream(dir_ / "config" / "quibbet" / "settings.json") << R"({"model": "tiny"})";
  auto shell = start_shell();
  ASSERT_TRUE(host->wait_line(
      [](const std::string& l) { return l.rfind("REGISTERED org.kde.StatusNotifierItem-", 0) == 0; }, 20))
      << ::testing::PrintToString(host->lines()) << shell->err();
  ASSERT_TRUE(wait_json(*host, "ICON ", READY_ICON)) << ::testing::PrintToString(host->lines());

  const struct {
    OJson event;
    const char* icon;
    const char* status;
    const char* tooltip;
  } steps[] = {
      {{{"type", "status"}, {"state", "recording"}}, "media-record", "Active", "Recording"},
      {{{"type", "status"}, {"state", "transcribing"}, {"detail", "dictation"}},
       "document-edit",
       "Active",
       "Transcribing..."},
      // Hosts may read a tooltip as markup: the engine's words are shown as text.
      {{{"type", "error"}, {"message", "the microphone <b>failed</b> & stopped"}},
       "dialog-error",
       "NeedsAttention",
       "Error: the microphone &lt;b&gt;failed&lt;/b&gt; &amp; stopped"},
      {{{"type", "status"}, {"state", "recording"}}, "media-record", "Active", "Recording"},
      {{{"type", "status"}, {"state", "loading"}, {"detail", "loading tiny"}},
       "image-loading",
       "Active",
       "Loading: loading tiny"},
      {{{"type", "status"}, {"state", "ready"}, {"detail", "cpu"}, {"hotkey", "right alt"}},
       "audio-input-microphone",
       "Active",
       "Ready: tap Right Alt to dictate"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.event.dump());
    const size_t from = host->lines().size();
    play(s.event);
    const auto icon = wait_json(
        *host, "ICON ",
        [&](const OJson& i) {
          return i["icon"] == s.icon && i["status"] == s.status &&
                 i["tooltip"].get<std::string>().rfind(s.tooltip, 0) == 0;
        },
        from);
    EXPECT_TRUE(icon) << ::testing::PrintToString(host->lines()) << ::testing::PrintToString(shell->lines());
    if (icon) {
      EXPECT_EQ((*icon)["title"], "Quibbet");
    }
  }
  EXPECT_TRUE(notifications.wait_line(
      [](const std::string& l) {
        return l == R"(NOTIFY ["Quibbet", "the microphone <b>failed</b> & stopped"])";
      },
      10))
      << ::testing::PrintToString(notifications.lines());
}

// Started before the desktop's notification area is: the item registers when the watcher appears.
TEST_F(ShellTray, AWatcherThatAppearsLaterGetsTheItem) {
  auto shell = start_shell();
  ASSERT_TRUE(shell->wait_line(
      [](const std::string& l) { return l.rfind(R"(engine> {"type": "status", "state": "ready")", 0) == 0; },
      20))
      << ::testing::PrintToString(shell->lines()) << shell->err();
  auto host = start_host();
  EXPECT_TRUE(host->wait_line([](const std::string& l) { return l.rfind("REGISTERED ", 0) == 0; }, 20))
      << ::testing::PrintToString(host->lines());
  EXPECT_TRUE(wait_json(*host, "ICON ", READY_ICON)) << ::testing::PrintToString(host->lines());
}

// Each menu entry has its effect: the settings file changed as a person would (a link kept among
// dotfiles stays a link) and carried to the engine, start at login on and off, the settings opened,
// and quit. The menu shows the result.
TEST_F(ShellTray, MenuChoicesHaveTheirEffect) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "quibbet-settings.json";
  const fs::path settings = dir_ / "config" / "quibbet" / "settings.json";
  std::ofstream(target) << R"({"model": "tiny", "words": ["Quibbet"]})";
  fs::create_symlink(target, settings);
  auto host = start_host();
  auto shell = start_shell();
  ASSERT_TRUE(
      wait_json(*host, "MENU ", [](const OJson& m) { return menu_has(m, "Microphone/default", true); }))
      << ::testing::PrintToString(host->lines()) << shell->err();

  const fs::path autostart = dir_ / "config" / "autostart" / "quibbet.desktop";
  const auto setting = [&](const char* key) {
    return OJson::parse(read_file(target)).value(key, OJson()).dump();
  };
  const struct {
    const char* click;
    std::function<bool()> done;
    const char* menu_path;  // the entry's check after it; nullptr: not a toggle
    bool checked;
  } rows[] = {
      {"Microphone/USB_Mic",
       [&] {
         return setting("mic") == R"("USB_Mic")" &&
                commands().find(R"("mic":"USB_Mic")") != std::string::npos;
       },
       "Microphone/USB_Mic", true},
      {"AI/Light (a small model)",
       [&] {
         return setting("ai") == R"("light")" && commands().find(R"("ai":"light")") != std::string::npos;
       },
       "AI/Light (a small model)", true},
      {"Start at login",
       [&] {
         return read_file(autostart).find("\nExec=\"" + fs::canonical(build_dir() + "/quibbet").string() +
                                          "\"\n") != std::string::npos;
       },
       "Start at login", true},
      {"Start at login", [&] { return !fs::exists(autostart); }, "Start at login", false},
      {"Open settings", [&] { return read_file(dir_ / "opened") == settings.string() + "\n"; }, nullptr,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.click);
    const size_t from = host->lines().size();
    host->write_line(std::string("CLICK ") + row.click);
    ASSERT_TRUE(host->wait_line(
        [&](const std::string& l) { return l == std::string("CLICKED ") + row.click; }, 10, from))
        << ::testing::PrintToString(host->lines());
    EXPECT_TRUE(wait_until(row.done)) << ::testing::PrintToString(shell->lines()) << commands();
    if (row.menu_path) {
      EXPECT_TRUE(wait_json(
          *host, "MENU ", [&](const OJson& m) { return menu_has(m, row.menu_path, row.checked); }, from))
          << ::testing::PrintToString(host->lines());
    }
  }
  EXPECT_TRUE(fs::is_symlink(settings)) << "the settings link was replaced";
  EXPECT_EQ(OJson::parse(read_file(target))["words"], OJson::array({"Quibbet"}));

  // A broken file is named and left as it is: nothing a person wrote is lost to a menu choice.
  const std::string broken = R"({"model": "tiny", "ai": )";
  size_t from = shell->lines().size();
  std::ofstream(target) << broken;
  ASSERT_TRUE(shell->wait_line([](const std::string& l) { return l.rfind("Error in the settings", 0) == 0; }, 20, from))
      << ::testing::PrintToString(shell->lines());
  from = shell->lines().size();
  host->write_line("CLICK AI/Full (the settings' aiModel)");
  EXPECT_TRUE(shell->wait_line(
      [](const std::string& l) { return l.rfind("Error: the settings were not changed: ", 0) == 0; }, 20, from))
      << ::testing::PrintToString(shell->lines());
  EXPECT_EQ(read_file(target), broken);

  host->write_line("CLICK Quit Quibbet");
  EXPECT_EQ(shell->wait_exit(10), 0) << ::testing::PrintToString(shell->lines());
  EXPECT_NE(commands().find(R"({"cmd":"quit"})"), std::string::npos) << commands();
}

}  // namespace
}  // namespace quibbet::testing
