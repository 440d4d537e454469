// Folder watches on Windows: each watched folder's entries (name, size, time of the last write) are
// compared with what they were, at most every POLL_SECONDS. The shell's loop on Windows comes back
// several times a second anyway, and a settings folder holds a few files: simpler than a thread per
// folder on ReadDirectoryChangesW, and it follows a folder that is deleted and made again the same way.
#include <chrono>
#include <map>

#include "shell/settings_watch.h"

namespace quibbet::shell {

namespace {

namespace fs = std::filesystem;

constexpr double POLL_SECONDS = 0.25;

struct Entry {
  uintmax_t size = 0;
  fs::file_time_type written{};
  bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

// The folder's entries, or none when it is no folder (any more).
std::optional<Listing> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  Listing listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    Entry entry;
    std::error_code ignored;
    entry.size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
    entry.written = it->last_write_time(ignored);
    listing[path_text(it->path().filename())] = entry;
  }
  return listing;
}

class PollingWatcher : public FolderWatcher {
 public:
  int fd() const override { return -1; }

  int add(const fs::path& folder, std::string& problem) override {
    std::optional<Listing> listing = list(folder);
    if (!listing) {
      problem = "the folder cannot be listed";
      return -1;
    }
    watched_[next_] = {folder, std::move(*listing)};
    return next_++;
  }

  void remove(int watch) override { watched_.erase(watch); }

  std::vector<FolderEvent> events() override {
    std::vector<FolderEvent> events;
    const auto now = std::chrono::steady_clock::now();
    if (now - polled_ < std::chrono::duration<double>(POLL_SECONDS)) return events;
    polled_ = now;
    for (auto& [id, watched] : watched_) {
      std::optional<Listing> listing = list(watched.folder);
      if (!listing) {
        events.push_back({id, ""});  // the folder went away
        continue;
      }
      for (const auto& [name, entry] : *listing) {
        auto before = watched.listing.find(name);
        if (before == watched.listing.end() || !(before->second == entry)) events.push_back({id, name});
      }
      for (const auto& [name, entry] : watched.listing) {
        if (!listing->count(name)) events.push_back({id, name});
      }
      watched.listing = std::move(*listing);
    }
    return events;
  }

 private:
  struct Watched {
    fs::path folder;
    Listing listing;
  };
  std::map<int, Watched> watched_;
  int next_ = 0;
  std::chrono::steady_clock::time_point polled_{};
};

}  // namespace

std::unique_ptr<FolderWatcher> platform_folder_watcher() { return std::make_unique<PollingWatcher>(); }

}  // namespace quibbet::shell
