#include "shell/clipboard_gnome.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "text/utf8.h"

namespace quibbet::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SERVICE = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* INTERFACE = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* SESSION_INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session";

// mutter names no reader: every transfer gets an id of its own from here.
constexpr uint64_t UNSEEN_READER = uint64_t{1} << 62;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string bus_error(int code, const sd_bus_error& error) {
  return error.message ? error.message : std::strerror(-code);
}

}  // namespace

struct GnomeClipboard::Impl {
  // One answer to a SelectionTransfer in progress, written as mutter takes it.
  struct Write {
    int fd = -1;
    uint32_t serial = 0;
    std::string data;
    size_t done = 0;
    uint64_t generation = 0;
  };
  struct Transfer {
    std::string type;
    uint32_t serial = 0;
  };

  std::function<void()> changed;
  sd_bus* bus = nullptr;
  sd_bus_slot* signals = nullptr;
  std::string session;  // the session's object path; empty: none (mutter closed it)
  int wake = -1;

  // The thread's own state.
  std::vector<std::string> types;          // what the clipboard offers now; empty: no owner
  bool session_is_owner = false;           // as mutter said last
  bool awaiting_own = false;               // our SetSelection is not yet confirmed by mutter
  std::optional<SelectionContent> served;  // what we offer while we own the clipboard
  uint64_t generation = 0;
  uint64_t changes = 0;             // owner changes seen
  std::optional<uint64_t> read_at;  // `changes` when we last read the clipboard
  std::deque<Transfer> transfers;   // asked for, not yet answered
  std::list<Write> writes;
  uint64_t unseen_readers = 0;

  // Shared with the callers.
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool stopping = false;                    // guarded by mu
  mutable std::mutex readers_mu;
  std::vector<uint64_t> readers;  // guarded by readers_mu
  std::atomic<uint64_t> taken = 0;
  std::atomic<bool> ours = false;
  std::thread thread;

  void notify() {
    if (changed) changed();
  }

  // ---- the session

  // A call on the session (or, with `session_call` false, on the service), bounded by CALL_SECONDS.
  // `append` adds the arguments. The reply, or the problem in `problem`.
  sd_bus_message* call(bool session_call, const char* method,
                       const std::function<int(sd_bus_message*)>& append, std::string* problem) {
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &message, SERVICE, session_call ? session.c_str() : PATH,
                                           session_call ? SESSION_INTERFACE : INTERFACE, method);
    if (r >= 0 && append) r = append(message);
    if (r >= 0) r = sd_bus_call(bus, message, static_cast<uint64_t>(CALL_SECONDS * 1e6), &error, &reply);
    sd_bus_message_unref(message);
    if (r < 0) {
      if (problem) *problem = bus_error(r, error);
      sd_bus_error_free(&error);
      return nullptr;
    }
    return reply;
  }

  bool call_simple(const char* method, const std::function<int(sd_bus_message*)>& append = {},
                   std::string* problem = nullptr) {
    sd_bus_message* reply = call(true, method, append, problem);
    sd_bus_message_unref(reply);
    return reply != nullptr;
  }

  static int on_signal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (member == "SelectionOwnerChanged") {
      self->owner_changed(m);
    } else if (member == "SelectionTransfer") {
      const char* type = nullptr;
      uint32_t serial = 0;
      if (sd_bus_message_read(m, "su", &type, &serial) >= 0) self->transfers.push_back({type, serial});
    } else if (member == "Closed") {
      self->lost_session();
    }
    return 0;
  }

  void owner_changed(sd_bus_message* m) {
    std::vector<std::string> offered;
    bool is_owner = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) return;
      const char* inside = nullptr;
      if (std::strcmp(key, "mime-types") == 0 && sd_bus_message_peek_type(m, nullptr, &inside) > 0 &&
          inside && (std::strcmp(inside, "as") == 0 || std::strcmp(inside, "(as)") == 0)) {
        // mutter 43 sends the list wrapped in a structure ("(as)"); a bare list is taken too.
        const bool wrapped = inside[0] == '(';
        sd_bus_message_enter_container(m, 'v', inside);
        if (wrapped) sd_bus_message_enter_container(m, 'r', "as");
        char** list = nullptr;
        if (sd_bus_message_read_strv(m, &list) >= 0 && list) {
          for (char** s = list; *s; ++s) {
            offered.emplace_back(*s);
            free(*s);
          }
          free(list);
        }
        if (wrapped) sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
      } else if (std::strcmp(key, "session-is-owner") == 0 &&
                 sd_bus_message_enter_container(m, 'v', "b") > 0) {
        int b = 0;
        sd_bus_message_read(m, "b", &b);
        is_owner = b != 0;
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    types = std::move(offered);
    session_is_owner = is_owner;
    ++changes;
    if (is_owner) {
      awaiting_own = false;
      return;
    }
    // What mutter said before it handled our SetSelection is history: our selection came after it.
    if (awaiting_own) return;
    const bool had = served.has_value();
    served.reset();
    ours = false;
    if (types.empty() && !had) return;  // the clipboard emptied, not taken
    ++taken;
    notify();
  }

  void lost_session() {
    if (signals) signals = sd_bus_slot_unref(signals);
    session.clear();
    types.clear();
    session_is_owner = false;
    awaiting_own = false;
    served.reset();
    ours = false;
    transfers.clear();
  }

  // Makes the session if there is none; the problem, or empty.
  std::string open_session() {
    if (!session.empty()) return {};
    std::string problem;
    sd_bus_message* reply = call(false, "CreateSession", {}, &problem);
    if (!reply) return "mutter's RemoteDesktop service did not make a session (" + problem + ")";
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) >= 0 && path) session = path;
    sd_bus_message_unref(reply);
    if (session.empty()) return "mutter's RemoteDesktop service gave no session";
    // Listening before the clipboard is on: turning it on tells who owns the clipboard now.
    int r = sd_bus_match_signal(bus, &signals, nullptr, session.c_str(), SESSION_INTERFACE, nullptr,
                                on_signal, this);
    if (r < 0) problem = std::strerror(-r);
    if (r >= 0 && call_simple("Start", {}, &problem) &&
        call_simple(
            "EnableClipboard", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
            &problem)) {
      dispatch();
      return {};
    }
    call_simple("Stop");
    lost_session();
    return "mutter's RemoteDesktop session gave no clipboard (" + problem + ")";
  }

  void close_session() {
    if (session.empty()) return;
    call_simple("Stop");
    lost_session();
  }

  // ---- serving

  // Answers what mutter asked for: the bytes of a type we serve, or a refusal.
  void answer_transfers() {
    while (!transfers.empty() && !session.empty()) {
      const Transfer t = transfers.front();
      transfers.pop_front();
      const SelectionItem* item = nullptr;
      if (served) {
        for (const auto& it : served->items) {
          if (it.target == t.type) {
            item = &it;
            break;
          }
        }
      }
      int fd = -1;
      if (item) {
        sd_bus_message* reply = call(
            true, "SelectionWrite",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", t.serial); }, nullptr);
        int given = -1;
        if (reply && sd_bus_message_read(reply, "h", &given) >= 0) fd = fcntl(given, F_DUPFD_CLOEXEC, 3);
        sd_bus_message_unref(reply);
      }
      if (fd < 0) {
        write_done(t.serial, false);
        continue;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      writes.push_back({fd, t.serial, item->data, 0, generation});
    }
  }

  void write_done(uint32_t serial, bool success) {
    call_simple("SelectionWriteDone", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ub", serial, static_cast<int>(success));
    });
  }

  // Writes what mutter can take now; a finished write of what we serve now is a read.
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
        const Write w = std::move(*it);
        it = writes.erase(it);
        write_done(w.serial, !failed);
        if (!failed && w.generation == generation) {
          {
            std::lock_guard lock(readers_mu);
            readers.push_back(UNSEEN_READER + ++unseen_readers);
          }
          notify();
        }
      } else {
        ++it;
      }
    }
  }

  // ---- the loop

  // Everything that came on the bus, handled, and what mutter asked for, answered.
  void dispatch() {
    for (int round = 0; round < 64; ++round) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      if (transfers.empty()) return;
      answer_transfers();
    }
  }

  // Waits at most until `until` for the bus, the transfers we write, `also` (a pipe we read from)
  // and, when `idle`, the callers; handles what came. True when `also` is ready.
  bool pump(Clock::time_point until, int also = -1, bool idle = false) {
    dispatch();
    std::vector<pollfd> fds;
    const int events = sd_bus_get_events(bus);
    fds.push_back({sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0});
    const size_t also_at = fds.size();
    if (also >= 0) fds.push_back({also, POLLIN, 0});
    if (idle) fds.push_back({wake, POLLIN, 0});
    for (const Write& w : writes) fds.push_back({w.fd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int n = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 1000)));
    dispatch();
    if (n > 0) serve_writes(fds);
    return also >= 0 && n > 0 && fds[also_at].revents;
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
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
      }
    }
  }

  template <class F>
  auto run_here(F f) -> decltype(f()) {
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

  // One type of the current clipboard, or none when its owner refused, stalled or sent too much.
  std::optional<std::string> fetch(const std::string& type, Clock::time_point until) {
    sd_bus_message* reply = call(
        true, "SelectionRead", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", type.c_str()); },
        nullptr);
    int given = -1;
    int fd = -1;
    if (reply && sd_bus_message_read(reply, "h", &given) >= 0) fd = fcntl(given, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    if (fd < 0) return std::nullopt;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string data;
    auto stall = after(STALL_SECONDS);
    for (;;) {
      const auto now = Clock::now();
      if (now >= until || now >= stall) break;
      if (!pump(std::min(until, stall), fd)) continue;
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) {
        close(fd);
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
    close(fd);
    return std::nullopt;
  }

  // Makes sure a session stands (a closed one is made anew) and everything it said is handled.
  bool ready() {
    if (session.empty() && !open_session().empty()) return false;
    dispatch();
    return !session.empty();
  }

  SelectionContent snapshot() {
    SelectionContent content;
    if (!ready()) return content;
    read_at = changes;
    if (served) return *served;
    if (types.empty()) return content;
    content.owned = true;
    const uint64_t seen = changes;
    const auto until = after(SNAPSHOT_SECONDS);
    const std::vector<std::string> offered = types;
    for (const std::string& type : offered) {
      // Another client took the clipboard meanwhile: the rest belongs to it, not to what we read.
      std::optional<std::string> data;
      if (changes == seen) data = fetch(type, until);
      if (data) {
        content.items.push_back({type, type, 8, std::move(*data)});
      } else {
        content.dropped.push_back(type);
      }
    }
    return content;
  }

  std::optional<std::string> read_text() {
    if (!ready()) return std::nullopt;
    read_at = changes;
    if (served) {
      for (const auto& item : served->items) {
        if (item.target == "UTF8_STRING" || item.target == "text/plain;charset=utf-8") return item.data;
      }
      return std::nullopt;
    }
    const auto until = after(STALL_SECONDS);
    const std::vector<std::string> offered = types;
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
      if (std::find(offered.begin(), offered.end(), type) == offered.end()) continue;
      auto data = fetch(type, until);
      if (data && is_valid_utf8(*data)) return data;
      if (Clock::now() >= until) break;
    }
    return std::nullopt;
  }

  // ---- owning

  bool set_selection(const std::vector<std::string>& offered) {
    return call_simple("SetSelection", [&](sd_bus_message* m) {
      int r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0 && !offered.empty()) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0 && !offered.empty()) r = sd_bus_message_append(m, "s", "mime-types");
      if (r >= 0 && !offered.empty()) r = sd_bus_message_open_container(m, 'v', "as");
      if (r >= 0 && !offered.empty())
        r = sd_bus_message_append_strv(m, const_cast<char**>(strv(offered).data()));
      if (r >= 0 && !offered.empty()) r = sd_bus_message_close_container(m);
      if (r >= 0 && !offered.empty()) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }

  static std::vector<const char*> strv(const std::vector<std::string>& list) {
    std::vector<const char*> out;
    for (const auto& s : list) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }

  bool own(const SelectionContent& content, bool retry = true) {
    if (!ready()) return false;
    {
      std::lock_guard lock(readers_mu);
      readers.clear();
    }
    ++generation;
    std::vector<std::string> offered;
    for (const auto& item : content.items) {
      if (std::find(offered.begin(), offered.end(), item.target) == offered.end())
        offered.push_back(item.target);
    }
    if (!content.owned || offered.empty()) {
      // Nothing was there: the clipboard is emptied, whoever holds it now (restore() and put_back()
      // decided that it may be).
      served.reset();
      ours = false;
      if (types.empty()) return true;
      awaiting_own = true;  // the emptying comes back as a change of ours, not a take
      const bool done = set_selection({});
      dispatch();
      awaiting_own = false;
      return done;
    }
    served = content;
    ours = true;
    awaiting_own = true;
    if (!set_selection(offered)) {
      served.reset();
      ours = false;
      awaiting_own = false;
      // A session mutter closed without our hearing it: made anew, once.
      if (!retry) return false;
      close_session();
      return own(content, false);
    }
    dispatch();
    return ours;
  }

  bool restore(const SelectionContent& previous) {
    if (!ready() || !served) return false;  // another client took it
    return own(previous);
  }

  void put_back(const SelectionContent& previous) {
    if (!ready()) return;
    // A copy made after the one we read wins.
    if (!served && read_at && *read_at != changes) return;
    own(previous);
  }
};

GnomeClipboard::GnomeClipboard(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.changed = std::move(changed);
  const int r = sd_bus_open_user(&m.bus);
  if (r < 0) {
    m.bus = nullptr;
    throw std::runtime_error(std::string("no session bus (") + std::strerror(-r) + ")");
  }
  const std::string problem = m.open_session();
  if (!problem.empty()) {
    sd_bus_flush_close_unref(m.bus);
    throw std::runtime_error(problem);
  }
  // What the clipboard held before we started was taken by nobody.
  m.taken = 0;
  m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) {
    m.close_session();
    sd_bus_flush_close_unref(m.bus);
    throw std::runtime_error("eventfd failed");
  }
  m.thread = std::thread([&m] { m.run(); });
}

GnomeClipboard::~GnomeClipboard() {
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
  m.close_session();
  sd_bus_flush_close_unref(m.bus);
  close(m.wake);
}

SelectionContent GnomeClipboard::snapshot(Selection s) {
  if (s != Selection::clipboard) return {};
  return impl_->run_here([this] { return impl_->snapshot(); });
}

std::future<SelectionContent> GnomeClipboard::snapshot_later(Selection s) {
  auto task = std::make_shared<std::packaged_task<SelectionContent()>>(
      [this, s] { return s == Selection::clipboard ? impl_->snapshot() : SelectionContent{}; });
  auto answer = task->get_future();
  impl_->post([task] { (*task)(); });
  return answer;
}

bool GnomeClipboard::own(Selection s, const SelectionContent& content) {
  if (s != Selection::clipboard) return false;
  return impl_->run_here([this, &content] { return impl_->own(content); });
}

bool GnomeClipboard::restore(Selection s, const SelectionContent& previous) {
  if (s != Selection::clipboard) return false;
  return impl_->run_here([this, &previous] { return impl_->restore(previous); });
}

void GnomeClipboard::put_back(Selection s, const SelectionContent& previous) {
  if (s != Selection::clipboard) return;
  impl_->run_here([this, &previous] { impl_->put_back(previous); });
}

std::optional<std::string> GnomeClipboard::read_text(Selection s) {
  if (s != Selection::clipboard) return std::nullopt;
  return impl_->run_here([this] { return impl_->read_text(); });
}

std::vector<uint64_t> GnomeClipboard::readers(Selection s) const {
  if (s != Selection::clipboard) return {};
  std::lock_guard lock(impl_->readers_mu);
  return impl_->readers;
}

uint64_t GnomeClipboard::taken(Selection s) const {
  return s == Selection::clipboard ? impl_->taken.load() : 0;
}

bool GnomeClipboard::ours(Selection s) const { return s == Selection::clipboard && impl_->ours.load(); }

bool GnomeClipboard::hand_over(double) { return false; }

}  // namespace quibbet::shell
