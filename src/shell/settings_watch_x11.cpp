// Folder watches on Linux: inotify.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/settings_watch.h"

namespace quibbet::shell {

namespace {

class InotifyWatcher : public FolderWatcher {
 public:
  // inotify_init1 may fail here; fd_ then stays -1, fd() reports no descriptor, and add() tries
  // again.
  InotifyWatcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~InotifyWatcher() override {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const override { return fd_; }

  int add(const std::filesystem::path& folder, std::string& problem) override {
    if (fd_ < 0) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) {
        problem = std::strerror(errno);
        return -1;
      }
    }
    // Editors replace the file rather than write into it: entries made, moved and deleted count too.
    const int id = inotify_add_watch(fd_, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // IN_ONLYDIR makes the watch fail unless the path is a folder. On failure, errno's text goes
    // to problem and -1 is returned, which SettingsWatch::refresh treats as a folder that is not
    // followed.
    if (id < 0) problem = std::strerror(errno);
    return id;
  }

  void remove(int watch) override {
    if (fd_ >= 0) inotify_rm_watch(fd_, watch);
  }

  std::vector<FolderEvent> events() override {
    std::vector<FolderEvent> events;
    if (fd_ < 0) return events;
    alignas(inotify_event) char buf[16 * 1024];
    ssize_t n;
    // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends. One
    // read may hold several events, each sizeof(inotify_event) plus len bytes of name long.
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // An overflow gives watch -1, so anything is taken as changed. The folder itself going
        // away (deleted, moved, unmounted, or its watch dropped) gives an empty name, and events
        // without a name are skipped.
        if (ev->mask & IN_Q_OVERFLOW) {
          events.push_back({-1, ""});
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          events.push_back({ev->wd, ""});
        } else if (ev->len > 0) {
          events.push_back({ev->wd, ev->name});
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return events;
  }

 private:
  int fd_;  // made again by add() when it could not be made before
};

}  // namespace

std::unique_ptr<FolderWatcher> platform_folder_watcher() { return std::make_unique<InotifyWatcher>(); }

}  // namespace quibbet::shell
