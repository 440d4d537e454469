#include "shell/settings_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace quibbet::shell {
namespace {

namespace fs = std::filesystem;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Replaces a file the way editors save: a new file renamed over the old one.
void save(const fs::path& path, const std::string& hotkey) {
  const fs::path temporary = path.string() + ".tmp";
  std::ofstream(temporary) << "{\"hotkey\": \"" << hotkey << "\"}";
  fs::rename(temporary, path);
}

void symlink_over(const fs::path& target, const fs::path& link) {
  const fs::path temporary = link.string() + ".tmp";
  fs::create_symlink(target, temporary);
  fs::rename(temporary, link);
}

class SettingsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quibbet-watch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config" / "quibbet");
    file_ = dir_ / "config" / "quibbet" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the watch as the shell's loop does until it reads the file, for at most 10 s.
  std::optional<SettingsRead> next_read(SettingsWatch& watch) {
    const double deadline = now() + 10;
    while (now() < deadline) {
      pollfd fd = {watch.fd(), POLLIN, 0};
      const int due = watch.timeout_ms(now());
      poll(&fd, 1, due < 0 ? 100 : std::min(due, 100));
      auto report = watch.update(now());
      notices_.insert(notices_.end(), report.notices.begin(), report.notices.end());
      if (report.read) return report.read;
    }
    return std::nullopt;
  }
  // The hotkey of the next read, or its problem.
  std::string next_hotkey(SettingsWatch& watch) {
    auto read = next_read(watch);
    if (!read) return "(nothing read)";
    if (!read->settings) return read->problem;
    return read->settings->value("hotkey", "");
  }
  // Runs the watch until it has taken in what happened and has nothing left to do (at most 10 s).
  void settle(SettingsWatch& watch) {
    pollfd fd = {watch.fd(), POLLIN, 0};
    poll(&fd, 1, 10'000);
    const double deadline = now() + 10;
    do {
      const int due = watch.timeout_ms(now());
      poll(nullptr, 0, due < 0 ? 0 : std::min(due, 100));
      auto report = watch.update(now());
      notices_.insert(notices_.end(), report.notices.begin(), report.notices.end());
    } while (watch.timeout_ms(now()) >= 0 && now() < deadline);
  }
  static SettingsWatch started(const fs::path& file) {
    SettingsWatch watch(file);
    watch.update(now());  // the watches are made
    return watch;
  }

  std::vector<std::string> notices_;
  fs::path dir_, file_;
};

TEST_F(SettingsWatchTest, FollowsASymlinkedFileThroughItsTargetsAndTheirFolders) {
  fs::create_directories(dir_ / "dotfiles");
  fs::create_directories(dir_ / "elsewhere");
  save(dir_ / "dotfiles" / "settings.json", "f1");
  fs::create_symlink("../../dotfiles/settings.json", file_);
  SettingsWatch watch = started(file_);

  save(dir_ / "dotfiles" / "settings.json", "f2");  // the target saved by an editor
  EXPECT_EQ(next_hotkey(watch), "f2");
  std::ofstream(dir_ / "dotfiles" / "settings.json") << R"({"hotkey": "f3"})";  // written in place
  EXPECT_EQ(next_hotkey(watch), "f3");
  save(dir_ / "elsewhere" / "other.json", "f4");
  symlink_over(dir_ / "elsewhere" / "other.json", file_);  // the link points elsewhere
  EXPECT_EQ(next_hotkey(watch), "f4");
  save(dir_ / "elsewhere" / "other.json", "f5");  // the new target's folder is followed
  EXPECT_EQ(next_hotkey(watch), "f5");
  EXPECT_TRUE(notices_.empty()) << notices_.front();
}

TEST_F(SettingsWatchTest, FollowsTheFileWhenItsFoldersAreDeletedAndMadeAgain) {
  const struct {
    const char* name;
    fs::path deleted;
  } cases[] = {{"its folder", dir_ / "config" / "quibbet"}, {"the folder above", dir_ / "config"}};
  save(file_, "f1");
  SettingsWatch watch = started(file_);
  int key = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.deleted);
    settle(watch);  // the file is gone: nothing to read until a file is there again
    fs::create_directories(file_.parent_path());
    const std::string hotkey = "f" + std::to_string(++key);
    save(file_, hotkey);
    EXPECT_EQ(next_hotkey(watch), hotkey);
    const std::string again = "f" + std::to_string(++key);
    save(file_, again);  // and later changes are seen too
    EXPECT_EQ(next_hotkey(watch), again);
  }
  EXPECT_TRUE(notices_.empty()) << notices_.front();  // changes were followed all along
}

TEST_F(SettingsWatchTest, APipeOrADeviceInItsPlaceIsRefusedWithoutBlocking) {
  save(file_, "f1");
  SettingsWatch watch = started(file_);
  fs::remove(file_);
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(next_hotkey(watch), file_.string() + ": a named pipe, not a settings file");
  fs::remove(file_);
  fs::create_symlink("/dev/zero", file_);
  EXPECT_EQ(next_hotkey(watch), file_.string() + ": a device, not a settings file");
  save(file_, "f2");
  EXPECT_EQ(next_hotkey(watch), "f2");
}

// Watches that fail on command, and events on demand.
class FakeWatcher : public FolderWatcher {
 public:
  explicit FakeWatcher(bool* fail) : fail_(fail) {}
  int fd() const override { return -1; }
  int add(const fs::path&, std::string& problem) override {
    if (*fail_) {
      problem = "No space left on device";
      return -1;
    }
    return next_++;
  }
  void remove(int) override {}
  std::vector<FolderEvent> events() override { return {}; }

 private:
  bool* fail_;
  int next_ = 1;
};

TEST_F(SettingsWatchTest, SaysOnceWhenChangesCannotBeFollowedAndOnceWhenTheyAreAgain) {
  save(file_, "f1");
  bool fail = true;
  SettingsWatch watch(file_, std::make_unique<FakeWatcher>(&fail));
  const struct {
    double at;
    bool fail;
    const char* notice;  // empty: none
    bool read;
  } steps[] = {
      {0.0, true, "can no longer be followed (", false},
      {1.0, true, "", false},
      {2.5, true, "", false},  // tried again: still failing, said already
      {3.0, false, "", false},  // working again, but not tried yet
      {6.0, false, "are followed again", true},  // what changed meanwhile is read at once
      {7.0, false, "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    fail = s.fail;
    const auto report = watch.update(s.at);
    if (*s.notice == '\0') {
      EXPECT_TRUE(report.notices.empty()) << report.notices.front();
    } else {
      ASSERT_EQ(report.notices.size(), 1u);
      EXPECT_NE(report.notices[0].find(s.notice), std::string::npos) << report.notices[0];
      EXPECT_NE(report.notices[0].find(file_.string()), std::string::npos) << report.notices[0];
    }
    EXPECT_EQ(report.read.has_value(), s.read);
  }
  EXPECT_EQ(watch.timeout_ms(7.0), -1);  // nothing left to do but wait for events
}

}  // namespace
}  // namespace quibbet::shell
