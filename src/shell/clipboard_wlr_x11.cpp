#include "shell/clipboard_wlr.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "text/utf8.h"
#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace quibbet::shell {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int index(Selection s) { return s == Selection::clipboard ? 0 : 1; }

// Readers whose process could not be seen get ids from here: above any process id, one per read.
constexpr uint64_t UNSEEN_READER = uint64_t{1} << 62;

// Whether a process's descriptor is open for reading only. Both ends of a pipe show the same inode;
// the compositor holds the write end for a moment while it passes it on to us, and is not the reader.
bool read_end(long pid, const char* fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return (std::strtol(octal.c_str(), nullptr, 8) & O_ACCMODE) == O_RDONLY;
    }
    std::getline(info, key);
  }
  return false;
}

// The process, other than us, that holds the other end of this pipe: the client that asked for the
// data keeps the read end while it reads. None when no such process can be seen.
std::optional<pid_t> pipe_peer(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  const std::string wanted = "pipe:[" + std::to_string(st.st_ino) + "]";
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* f = readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = readlinkat(dirfd(dir), f->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == wanted && read_end(pid, f->d_name)) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    closedir(dir);
    if (found) break;
  }
  closedir(proc);
  return found;
}

}  // namespace

struct WlrClipboard::Impl {
  // One source of ours: what it serves, for which selection, and which content it is.
  struct Source {
    Impl* impl = nullptr;
    zwlr_data_control_source_v1* proxy = nullptr;
    int selection = 0;
    uint64_t generation = 0;
    SelectionContent content;
  };
  // One answer to a `send` in progress, written as the reader takes it.
  struct Write {
    int fd = -1;
    std::string data;
    size_t done = 0;
    int selection = 0;
    uint64_t generation = 0;
    uint64_t reader = 0;
  };
  // What the compositor says a selection holds now (another client's, or ours as it offers it).
  struct Current {
    zwlr_data_control_offer_v1* offer = nullptr;
    std::vector<std::string> types;
  };

  std::function<void()> changed;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  uint32_t manager_version = 0;
  zwlr_data_control_device_v1* device = nullptr;
  int wake = -1;

  // The thread's own state.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> announced;  // offers not yet a selection
  Current current[2];
  Source* sources[2] = {nullptr, nullptr};  // ours while the compositor has not cancelled it
  std::list<Source> all_sources;            // every source not yet cancelled (ours or replaced)
  std::list<Write> writes;
  uint64_t selection_changes[2] = {0, 0};            // selection events seen
  std::optional<uint64_t> read_at[2];                // selection_changes when we last read it
  bool expect_cleared[2] = {false, false};           // our own set_selection(null) comes back
  uint64_t generations[2] = {0, 0};
  uint64_t unseen_readers = 0;
  bool broken = false;

  // Shared with the callers.
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool stopping = false;                    // guarded by mu
  mutable std::mutex readers_mu;
  std::vector<uint64_t> readers[2];  // guarded by readers_mu
  std::atomic<uint64_t> taken[2] = {0, 0};
  std::atomic<bool> ours[2] = {false, false};
  std::thread thread;

  void notify() {
    if (changed) changed();
  }

  // ---- listeners

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view which = interface;
    if (which == wl_seat_interface.name && !self->seat) {
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && !self->manager) {
      self->manager_version = std::min<uint32_t>(version, 2);
      self->manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->manager_version));
    }
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener REGISTRY = {global, global_remove};

  static void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    auto* self = static_cast<Impl*>(data);
    self->announced[offer].push_back(type);
  }
  static constexpr zwlr_data_control_offer_v1_listener OFFER = {offer_type};

  static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Impl*>(data);
    self->announced[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER, self);
  }
  static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<Impl*>(data)->selected(0, offer);
  }
  static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<Impl*>(data)->selected(1, offer);
  }
  static void finished(void* data, zwlr_data_control_device_v1*) {
    // The seat went away: nothing more can be owned or read.
    static_cast<Impl*>(data)->broken = true;
  }
  static constexpr zwlr_data_control_device_v1_listener DEVICE = {data_offer, selection, finished, primary_selection};

  static void source_send(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
    auto* source = static_cast<Source*>(data);
    source->impl->send(*source, type, fd);
  }
  static void source_cancelled(void* data, zwlr_data_control_source_v1*) {
    auto* source = static_cast<Source*>(data);
    source->impl->cancelled(source);
  }
  static constexpr zwlr_data_control_source_v1_listener SOURCE = {source_send, source_cancelled};

  // ---- events

  void selected(int i, zwlr_data_control_offer_v1* offer) {
    if (current[i].offer) zwlr_data_control_offer_v1_destroy(current[i].offer);
    current[i] = {};
    if (offer) {
      current[i].offer = offer;
      auto it = announced.find(offer);
      if (it != announced.end()) {
        current[i].types = std::move(it->second);
        announced.erase(it);
      }
    }
    ++selection_changes[i];
    // The compositor cancels our source before it announces another client's selection: while ours
    // lives, this is our own.
    if (sources[i]) return;
    if (!offer && expect_cleared[i]) {
      expect_cleared[i] = false;
      return;
    }
    ++taken[i];
    notify();
  }

  void send(const Source& source, const std::string& type, int fd) {
    const SelectionItem* item = nullptr;
    for (const auto& it : source.content.items) {
      if (it.target == type) {
        item = &it;
        break;
      }
    }
    if (!item) {
      close(fd);
      return;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Write w;
    w.fd = fd;
    w.data = item->data;
    w.selection = source.selection;
    w.generation = source.generation;
    const auto peer = pipe_peer(fd);
    w.reader = peer ? static_cast<uint64_t>(*peer) : UNSEEN_READER + ++unseen_readers;
    writes.push_back(std::move(w));
  }

  void cancelled(Source* source) {
    const int i = source->selection;
    if (sources[i] == source) {
      sources[i] = nullptr;
      ours[i] = false;
    }
    zwlr_data_control_source_v1_destroy(source->proxy);
    for (auto it = all_sources.begin(); it != all_sources.end(); ++it) {
      if (&*it == source) {
        all_sources.erase(it);
        break;
      }
    }
  }

  // Writes what each reader can take now; a finished write of what we serve now is a read.
  void serve_writes(const std::vector<pollfd>& ready) {
    for (auto it = writes.begin(); it != writes.end();) {
      bool writable = false;
      for (const pollfd& p : ready) writable = writable || (p.fd == it->fd && p.revents);
      if (!writable) {
        ++it;
        continue;
      }
      bool failed = false;
      while (it->done < it->data.size()) {
        const ssize_t n = write(it->fd, it->data.data() + it->done, it->data.size() - it->done);
        if (n > 0) {
          it->done += static_cast<size_t>(n);
        } else {
          failed = !(n < 0 && (errno == EAGAIN || errno == EINTR));
          break;
        }
      }
      if (failed || it->done == it->data.size()) {
        close(it->fd);
        if (!failed) count_read(*it);
        it = writes.erase(it);
      } else {
        ++it;
      }
    }
  }

  void count_read(const Write& w) {
    if (w.generation != generations[w.selection]) return;  // what we served before
    {
      std::lock_guard lock(readers_mu);
      readers[w.selection].push_back(w.reader);
    }
    notify();
  }

  // ---- the loop

  // Waits at most until `until` for the compositor, the readers we write to, `also` (a pipe we read
  // from) and, when `idle`, the callers; dispatches what came. True when `also` is ready.
  bool pump(Clock::time_point until, int also = -1, bool idle = false) {
    std::vector<pollfd> fds;
    if (!broken) {
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      wl_display_flush(display);
      fds.push_back({wl_display_get_fd(display), POLLIN, 0});
    }
    const size_t also_at = fds.size();
    if (also >= 0) fds.push_back({also, POLLIN, 0});
    if (idle) fds.push_back({wake, POLLIN, 0});
    for (const Write& w : writes) fds.push_back({w.fd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int n = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 1000)));
    if (!broken) {
      if (n > 0 && (fds[0].revents & POLLIN)) {
        wl_display_read_events(display);
      } else {
        wl_display_cancel_read(display);
      }
      if (wl_display_dispatch_pending(display) < 0 || wl_display_get_error(display) != 0) broken = true;
    }
    if (n > 0) serve_writes(fds);
    return also >= 0 && n > 0 && fds[also_at].revents;
  }

  // Everything the compositor has said so far, without waiting.
  void catch_up() { pump(Clock::now()); }

  // Until the compositor has handled every request sent so far (bounded).
  uint64_t syncs_sent = 0, syncs_done = 0;
  static void synced(void* data, wl_callback* callback, uint32_t) {
    ++static_cast<Impl*>(data)->syncs_done;
    wl_callback_destroy(callback);
  }
  static constexpr wl_callback_listener SYNC = {synced};
  void round_trip() {
    if (broken) return;
    wl_callback_add_listener(wl_display_sync(display), &SYNC, this);
    const uint64_t mine = ++syncs_sent;
    const auto until = after(STALL_SECONDS);
    while (syncs_done < mine && !broken && Clock::now() < until) pump(until);
  }

  void run() {
    // A reader that closes its pipe early must not end the program: the write fails with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        todo.swap(tasks);
      }
      for (auto& task : todo) task();
      if (todo.empty()) {
        pump(after(1.0), -1, true);
        uint64_t count = 0;
        (void)!read(wake, &count, sizeof count);
      }
      // Forget the SIGPIPEs that failed writes left pending on this thread.
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
      }
    }
  }

  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto answer = task.get_future();
    post([task = std::make_shared<decltype(task)>(std::move(task))] { (*task)(); });
    return answer.get();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // ---- reading

  // One type of the current selection, or none when its owner refused, stalled or sent too much.
  std::optional<std::string> fetch(int i, const std::string& type, Clock::time_point until) {
    if (broken || !current[i].offer) return std::nullopt;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    // Only our end waits for nothing: the owner writes to its end as it always does, and one that
    // found it non-blocking would give up after the first pipe buffer.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    zwlr_data_control_offer_v1_receive(current[i].offer, type.c_str(), p[1]);
    wl_display_flush(display);
    close(p[1]);
    std::string data;
    auto stall = after(STALL_SECONDS);
    for (;;) {
      const auto now = Clock::now();
      if (now >= until || now >= stall) break;
      if (!pump(std::min(until, stall), p[0])) continue;
      char buffer[65536];
      const ssize_t n = read(p[0], buffer, sizeof buffer);
      if (n == 0) {
        close(p[0]);
        return data;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      if (data.size() + static_cast<size_t>(n) > SNAPSHOT_LIMIT) break;
      data.append(buffer, static_cast<size_t>(n));
      stall = after(STALL_SECONDS);
    }
    close(p[0]);
    return std::nullopt;
  }

  SelectionContent snapshot(int i) {
    catch_up();
    read_at[i] = selection_changes[i];
    SelectionContent content;
    if (sources[i]) return sources[i]->content;
    if (!current[i].offer) return content;
    content.owned = true;
    const uint64_t changes = selection_changes[i];
    const auto until = after(SNAPSHOT_SECONDS);
    const std::vector<std::string> types = current[i].types;
    for (const std::string& type : types) {
      // Another client took the selection meanwhile: the rest belongs to it, not to what we read.
      std::optional<std::string> data;
      if (selection_changes[i] == changes) data = fetch(i, type, until);
      if (data) {
        content.items.push_back({type, type, 8, std::move(*data)});
      } else {
        content.dropped.push_back(type);
      }
    }
    return content;
  }

  std::optional<std::string> read_text(int i) {
    catch_up();
    read_at[i] = selection_changes[i];
    if (sources[i]) {
      for (const auto& item : sources[i]->content.items) {
        if (item.target == "UTF8_STRING" || item.target == "text/plain;charset=utf-8") return item.data;
      }
      return std::nullopt;
    }
    if (!current[i].offer) return std::nullopt;
    const auto until = after(STALL_SECONDS);
    const std::vector<std::string> types = current[i].types;
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
      if (std::find(types.begin(), types.end(), type) == types.end()) continue;
      auto data = fetch(i, type, until);
      if (data && is_valid_utf8(*data)) return data;
      if (Clock::now() >= until) break;
    }
    return std::nullopt;
  }

  // ---- owning

  void set(int i, zwlr_data_control_source_v1* source) {
    if (i == 0) {
      zwlr_data_control_device_v1_set_selection(device, source);
    } else {
      zwlr_data_control_device_v1_set_primary_selection(device, source);
    }
  }

  bool own(int i, const SelectionContent& content) {
    if (broken || (i == 1 && manager_version < 2)) return false;
    {
      std::lock_guard lock(readers_mu);
      readers[i].clear();
    }
    const uint64_t generation = ++generations[i];
    if (!content.owned) {
      // Nothing was there: the selection is emptied, whoever holds it now (restore() and put_back()
      // decided that it may be).
      if (sources[i] || current[i].offer) {
        sources[i] = nullptr;
        ours[i] = false;
        expect_cleared[i] = true;
        set(i, nullptr);
        round_trip();
      }
      return true;
    }
    Source& source = all_sources.emplace_back();
    source.impl = this;
    source.selection = i;
    source.generation = generation;
    source.content = content;
    source.proxy = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source.proxy, &SOURCE, &source);
    std::vector<std::string> offered;
    for (const auto& item : content.items) {
      if (std::find(offered.begin(), offered.end(), item.target) != offered.end()) continue;
      offered.push_back(item.target);
      zwlr_data_control_source_v1_offer(source.proxy, item.target.c_str());
    }
    sources[i] = &source;
    ours[i] = true;
    set(i, source.proxy);
    round_trip();
    return sources[i] == &source;
  }

  bool restore(int i, const SelectionContent& previous) {
    catch_up();
    if (!sources[i]) return false;  // another client took it
    return own(i, previous);
  }

  void put_back(int i, const SelectionContent& previous) {
    catch_up();
    // A copy made after the one we read wins.
    if (!sources[i] && read_at[i] && *read_at[i] != selection_changes[i]) return;
    own(i, previous);
  }
};

WlrClipboard::WlrClipboard(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.changed = std::move(changed);
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const std::string shown = name && *name ? name : "wayland-0";
  m.display = wl_display_connect(nullptr);
  if (!m.display) throw std::runtime_error("cannot connect to the Wayland display " + shown);
  auto fail = [&](const std::string& why) {
    if (m.seat) wl_seat_destroy(m.seat);
    if (m.manager) zwlr_data_control_manager_v1_destroy(m.manager);
    if (m.registry) wl_registry_destroy(m.registry);
    wl_display_disconnect(m.display);
    throw std::runtime_error(why);
  };
  m.registry = wl_display_get_registry(m.display);
  wl_registry_add_listener(m.registry, &Impl::REGISTRY, &m);
  if (wl_display_roundtrip(m.display) < 0) fail("the Wayland display " + shown + " did not answer");
  if (!m.manager) {
    fail("the compositor on " + shown +
         " does not offer wlroots data control (zwlr_data_control_manager_v1), the only way a program without a "
         "window can use the Wayland clipboard");
  }
  if (!m.seat) fail("the compositor on " + shown + " has no seat");
  m.device = zwlr_data_control_manager_v1_get_data_device(m.manager, m.seat);
  zwlr_data_control_device_v1_add_listener(m.device, &Impl::DEVICE, &m);
  // The selections as they are now: what they held before we started was taken by nobody.
  if (wl_display_roundtrip(m.display) < 0) fail("the Wayland display " + shown + " did not answer");
  for (auto& count : m.taken) count = 0;
  m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) fail("eventfd failed");
  m.thread = std::thread([&m] { m.run(); });
}

WlrClipboard::~WlrClipboard() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  const uint64_t one = 1;
  (void)!write(m.wake, &one, sizeof one);
  m.thread.join();
  m.tasks.clear();  // their futures break
  for (auto& w : m.writes) close(w.fd);
  for (auto& source : m.all_sources) zwlr_data_control_source_v1_destroy(source.proxy);
  for (auto& [offer, types] : m.announced) zwlr_data_control_offer_v1_destroy(offer);
  for (auto& c : m.current) {
    if (c.offer) zwlr_data_control_offer_v1_destroy(c.offer);
  }
  zwlr_data_control_device_v1_destroy(m.device);
  zwlr_data_control_manager_v1_destroy(m.manager);
  wl_seat_destroy(m.seat);
  wl_registry_destroy(m.registry);
  wl_display_flush(m.display);
  wl_display_disconnect(m.display);
  close(m.wake);
}

SelectionContent WlrClipboard::snapshot(Selection s) {
  return impl_->call([this, i = index(s)] { return impl_->snapshot(i); });
}

std::future<SelectionContent> WlrClipboard::snapshot_later(Selection s) {
  auto task = std::make_shared<std::packaged_task<SelectionContent()>>(
      [this, i = index(s)] { return impl_->snapshot(i); });
  auto answer = task->get_future();
  impl_->post([task] { (*task)(); });
  return answer;
}

bool WlrClipboard::own(Selection s, const SelectionContent& content) {
  return impl_->call([this, i = index(s), &content] { return impl_->own(i, content); });
}

bool WlrClipboard::restore(Selection s, const SelectionContent& previous) {
  return impl_->call([this, i = index(s), &previous] { return impl_->restore(i, previous); });
}

void WlrClipboard::put_back(Selection s, const SelectionContent& previous) {
  impl_->call([this, i = index(s), &previous] { impl_->put_back(i, previous); });
}

std::optional<std::string> WlrClipboard::read_text(Selection s) {
  return impl_->call([this, i = index(s)] { return impl_->read_text(i); });
}

std::vector<uint64_t> WlrClipboard::readers(Selection s) const {
  std::lock_guard lock(impl_->readers_mu);
  return impl_->readers[index(s)];
}

uint64_t WlrClipboard::taken(Selection s) const { return impl_->taken[index(s)].load(); }

bool WlrClipboard::ours(Selection s) const { return impl_->ours[index(s)].load(); }

bool WlrClipboard::hand_over(double) { return false; }

}  // namespace quibbet::shell
