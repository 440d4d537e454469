#include "shell/settings_watch.h"

#include <algorithm>
#include <cmath>

namespace quibbet::shell {

namespace fs = std::filesystem;

namespace {

// Links followed at most (as the system's own limit on nested links).
constexpr int MAX_LINKS = 40;

}  // namespace

WatchPlan watch_plan(const fs::path& path) {
  WatchPlan plan;
  std::error_code ec;
  fs::path at = fs::absolute(path, ec).lexically_normal();
  for (int links = 0; links <= MAX_LINKS; ++links) {
    fs::path folder = at.parent_path();
    std::string name = path_text(at.filename());
    // A missing folder: its nearest existing ancestor shows when it is made again.
    while (!fs::is_directory(folder, ec) && folder.has_relative_path()) {
      name = path_text(folder.filename());
      folder = folder.parent_path();
    }
    plan[folder].insert(name);
    if (folder != at.parent_path() || !fs::is_symlink(at, ec)) break;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
  }
  return plan;
}

SettingsWatch::SettingsWatch(fs::path path, std::unique_ptr<FolderWatcher> watcher)
    : path_(std::move(path)), watcher_(std::move(watcher)) {}

int SettingsWatch::timeout_ms(double now) const {
  double next = -1;
  for (double at : {read_at_, following_ ? -1.0 : retry_at_}) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  }
  if (next < 0) return -1;
  return static_cast<int>(std::ceil(std::max(0.0, next - now) * 1000));
}

SettingsWatch::Report SettingsWatch::update(double now) {
  Report report;
  for (const FolderEvent& event : watcher_->events()) {
    bool matters = event.watch < 0;  // lost events: anything may have changed
    for (auto it = watched_.begin(); !matters && it != watched_.end(); ++it) {
      if (it->second.id != event.watch) continue;
      if (event.name.empty()) {
        // The folder went away (or moved): its watch is of no more use.
        watcher_->remove(it->second.id);
        watched_.erase(it);
        matters = true;
        break;
      }
      matters = it->second.names.count(event.name) > 0;
      break;
    }
    if (matters) {
      stale_ = true;
      read_at_ = now + SETTLE_SECONDS;
    }
  }
  if (stale_ || (!following_ && now >= retry_at_)) refresh(now, report);
  if (read_at_ >= 0 && now >= read_at_) {
    read_at_ = -1;
    std::error_code ec;
    if (fs::exists(path_, ec)) report.read = read_settings(path_);
  }
  return report;
}

// Watches the folders of the plan as it is now, keeping the watches that still serve.
void SettingsWatch::refresh(double now, Report& report) {
  stale_ = false;
  const WatchPlan plan = watch_plan(path_);
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (plan.count(it->first)) {
      ++it;
    } else {
      watcher_->remove(it->second.id);
      it = watched_.erase(it);
    }
  }
  std::string problem;
  for (const auto& [folder, names] : plan) {
    auto it = watched_.find(folder);
    if (it == watched_.end()) {
      std::string why;
      const int id = watcher_->add(folder, why);
      if (id < 0) {
        if (problem.empty()) problem = path_text(folder) + ": " + why;
        continue;
      }
      it = watched_.emplace(folder, Watched{id, {}}).first;
    }
    it->second.names = names;
  }
  const bool was_following = following_;
  following_ = problem.empty();
  if (!following_) {
    retry_at_ = now + RETRY_SECONDS;
    if (!said_lost_) {
      said_lost_ = true;
      report.notices.push_back("Changes to " + path_text(path_) + " can no longer be followed (" + problem +
                               "); they take effect at the next start of Quibbet, or once they can be followed again");
    }
  } else if (said_lost_) {
    said_lost_ = false;
    report.notices.push_back("Changes to " + path_text(path_) + " are followed again");
  }
  // What changed while changes were not followed is only seen by reading.
  if (following_ && !was_following) read_at_ = now;
}

}  // namespace quibbet::shell
