// Follows the settings file while the shell runs: through symbolic links (a settings file kept among
// dotfiles), across its folder being deleted and made again, without ever blocking on what the path
// names. The decisions are portable; the platform part only watches folders and reports what changed
// in them (settings_watch_x11.cpp: inotify; settings_watch_win.cpp: the folders' listings compared).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/settings_file.h"

namespace quibbet::shell {

// Something changed in a watched folder.
struct FolderEvent {
  int watch = -1;    // the watch it came from; -1: events were lost, anything may have changed
  std::string name;  // the entry that was made, deleted, moved or written; empty: the folder itself went away
};

// Watches on folders. Reports events and decides nothing.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Readable when events wait; -1 when there is none (it may change after add()).
  virtual int fd() const = 0;
  // Watches the entries of `folder` and the folder itself: the watch's id (>= 0), or -1 and why not.
  virtual int add(const std::filesystem::path& folder, std::string& problem) = 0;
  virtual void remove(int watch) = 0;
  // The events that have arrived, without waiting.
  virtual std::vector<FolderEvent> events() = 0;
};
std::unique_ptr<FolderWatcher> platform_folder_watcher();

// The folders whose entries decide what `path` reads, each with the names in it that matter: the
// file's folder and, while the path is a symbolic link, the folder of each link's target. A folder that
// does not exist is stood for by its nearest existing ancestor, watched for the next name down.
using WatchPlan = std::map<std::filesystem::path, std::set<std::string>>;
WatchPlan watch_plan(const std::filesystem::path& path);

// The settings file followed. Single-threaded: call update() whenever a poll on fd() returns or its
// time-out (timeout_ms) runs out.
class SettingsWatch {
 public:
  static constexpr double SETTLE_SECONDS = 0.1;  // editors write in bursts: read once it settles
  static constexpr double RETRY_SECONDS = 2.0;   // a folder that cannot be watched is tried again

  explicit SettingsWatch(std::filesystem::path path, std::unique_ptr<FolderWatcher> watcher = platform_folder_watcher());

  int fd() const { return watcher_->fd(); }
  // How long a poll may wait before update() has work, in milliseconds; -1: only for fd().
  int timeout_ms(double now) const;

  struct Report {
    std::optional<SettingsRead> read;   // the file was read again (a missing file is not read)
    std::vector<std::string> notices;   // changes can no longer be followed, or are followed again
  };
  Report update(double now);

 private:
  struct Watched {
    int id = -1;
    std::set<std::string> names;
  };
  void refresh(double now, Report& report);

  std::filesystem::path path_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::map<std::filesystem::path, Watched> watched_;
  bool stale_ = true;         // the plan must be made again
  bool following_ = true;     // every folder of the plan is watched
  bool said_lost_ = false;    // the person was told that changes are not followed
  double retry_at_ = -1;
  double read_at_ = -1;
};

}  // namespace quibbet::shell
