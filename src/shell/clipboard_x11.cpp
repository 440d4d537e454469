#include "shell/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "keys/x11_display.h"
#include "text/utf8.h"

namespace quibbet::shell {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// How long the server may take to answer one of our own requests (a timestamp).
constexpr double SERVER_SECONDS = 1.0;
// A client that stops taking INCR chunks for this long is given up.
constexpr double INCR_STALL_SECONDS = 5.0;
constexpr size_t INCR_CHUNK = 64 * 1024;

size_t unit_size(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      i += 2;
    } else {
      return {};  // not Latin-1
    }
  }
  return out;
}

struct Property {
  Atom type = None;
  int format = 0;
  std::string data;
};

// What became of one conversion of another client's selection.
struct Fetched {
  enum class Outcome {
    kept,       // `property` holds the whole data
    refused,    // the owner answered without data
    silent,     // no answer at all within the stall limit
    abandoned,  // it began but stalled, ran out of time or grew too large
  } outcome;
  Property property;
};

}  // namespace

SelectionContent text_content(const std::string& utf8) {
  SelectionContent content;
  content.owned = true;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
    content.items.push_back({target, "UTF8_STRING", 8, utf8});
  }
  std::string latin1 = to_latin1(utf8);
  if (!latin1.empty() || utf8.empty()) content.items.push_back({"STRING", "STRING", 8, latin1});
  return content;
}

struct Clipboard::Impl {
  // One selection we own: what we serve and since when.
  struct Owned {
    SelectionContent content;
    std::vector<Atom> targets, types;  // of each item, interned when we took the selection
    Time since = CurrentTime;
    uint64_t generation = 0;  // which of our contents of this selection it is
  };
  // An INCR transfer to one requestor in progress.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Atom selection;
    uint64_t generation;
    Deadline stall;
  };

  x11::DisplayPtr display;
  Window window = None;
  int fixes_event = -1;
  Atom clipboard, clipboard_manager, targets, multiple, timestamp, incr, atom_pair, property, time_property,
      save_targets, save_property, delete_atom, insert_selection, insert_property, utf8, text_plain;
  unsigned property_serial = 0;

  // Thread only.
  std::map<Atom, Owned> owned;
  std::vector<Transfer> transfers;
  uint64_t generations[2] = {0, 0};
  // The time of the last ownership change of each selection that we heard of (XFixes, or our own),
  // and the one that was current when we last read the selection.
  std::optional<Time> owner_time[2];
  std::optional<Time> read_time[2];

  std::function<void()> changed;

  mutable std::mutex readers_mu;
  std::vector<uint64_t> readers[2];  // guarded by readers_mu
  std::atomic<uint64_t> taken[2] = {0, 0};
  std::atomic<bool> ours[2] = {false, false};

  int wake[2] = {-1, -1};
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool stopping = false;                    // guarded by mu
  std::thread thread;

  Atom atom(const std::string& name) { return XInternAtom(display.get(), name.c_str(), False); }
  std::string name(Atom a) {
    if (a == None) return "";
    char* n = XGetAtomName(display.get(), a);
    if (!n) return "";
    std::string s = n;
    XFree(n);
    return s;
  }
  Atom selection_atom(Selection s) const { return s == Selection::clipboard ? clipboard : XA_PRIMARY; }
  int index(Atom selection) const { return selection == clipboard ? 0 : 1; }
  void notify() {
    if (changed) changed();
  }

  // Queues `work` for the clipboard thread; its result comes through the future.
  template <typename F>
  auto later(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu);
      tasks.emplace_back([task] { (*task)(); });
    }
    char byte = 0;
    while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    return result;
  }

  // Runs `work` on the clipboard thread and waits for its result.
  template <typename F>
  auto call(F work) -> decltype(work()) {
    return later(std::move(work)).get();
  }

  // --- the thread ---

  void loop() {
    pthread_setname_np(pthread_self(), "quibbet-clip");
    Display* d = display.get();
    for (;;) {
      for (;;) {
        std::function<void()> task;
        {
          std::lock_guard lock(mu);
          if (stopping) return;
          if (tasks.empty()) break;
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        task();
      }
      pump(std::nullopt, Clock::now());
      if (x11::connection_lost(d)) {
        // Nothing more can be served or read; keep answering calls (with nothing) until we stop.
        for (auto& o : ours) o = false;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      int timeout = transfers.empty() ? -1 : 500;
      if (x11::connection_lost(d)) fds[0].fd = -1;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        char buf[64];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      drop_stalled();
    }
  }

  // Handles the events that are waiting. With `want`, stops at (and returns) the first event that
  // matches it, waiting for one until `until`.
  std::optional<XEvent> pump(const std::optional<std::function<bool(const XEvent&)>>& want, Deadline until) {
    Display* d = display.get();
    for (;;) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (want && (*want)(e)) return e;
        dispatch(e);
      }
      if (!want || x11::connection_lost(d)) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) return std::nullopt;
      drop_stalled();
    }
  }

  void dispatch(const XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        serve(e.xselectionrequest);
        break;
      case SelectionClear: {
        auto it = owned.find(e.xselectionclear.selection);
        if (it != owned.end() && (e.xselectionclear.time == CurrentTime || it->second.since == CurrentTime ||
                                  e.xselectionclear.time >= it->second.since)) {
          owned.erase(it);
          ours[index(e.xselectionclear.selection)] = false;
        }
        break;
      }
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) next_chunk(e.xproperty.window, e.xproperty.atom);
        break;
      default:
        if (fixes_event >= 0 && e.type == fixes_event + XFixesSelectionNotify) {
          const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
          if (n.selection == clipboard || n.selection == XA_PRIMARY) {
            owner_time[index(n.selection)] = n.selection_timestamp;
            if (n.owner != window) {
              ++taken[index(n.selection)];
              notify();
            }
          }
        }
        break;
    }
  }

  // A server timestamp: the time of a property change on our own window.
  Time server_time() {
    Display* d = display.get();
    XChangeProperty(d, window, time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto e = pump([&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == time_property;
    }, deadline_after(SERVER_SECONDS));
    return e ? e->xproperty.time : CurrentTime;
  }

  // A client finished reading one target of what we serve as `generation` of the selection.
  void count_read(Atom selection, Window requestor, uint64_t generation) {
    const int i = index(selection);
    if (generation != generations[i]) return;  // what we served before: not a read of what we serve now
    {
      std::lock_guard lock(readers_mu);
      readers[i].push_back(requestor);
    }
    notify();
  }

  // What we serve of a selection changes: reads of the earlier content stop counting.
  uint64_t next_generation(Atom selection) {
    const int i = index(selection);
    std::lock_guard lock(readers_mu);
    readers[i].clear();
    return ++generations[i];
  }

  void serve(const XSelectionRequestEvent& r) {
    Display* d = display.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Obsolete clients leave the property out: the target names it then.
    const Atom into = r.property == None ? r.target : r.property;
    auto it = owned.find(r.selection);
    x11::ErrorTrap trap;
    if (it != owned.end()) {
      if (r.target != multiple) {
        if (convert(it->second, r.selection, r.requestor, r.target, into)) reply.property = into;
      } else if (r.property != None && convert_multiple(it->second, r.selection, r.requestor, r.property)) {
        reply.property = r.property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (trap.failed(d)) {
      // The requestor went away: forget its transfers, if any started.
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == r.requestor; });
    }
  }

  // Writes `target` of what we own into the requestor's property `into`; false for a target we
  // don't have.
  bool convert(const Owned& o, Atom selection, Window requestor, Atom target, Atom into) {
    Display* d = display.get();
    if (target == targets) {
      std::vector<long> list = {static_cast<long>(targets), static_cast<long>(timestamp), static_cast<long>(multiple)};
      for (Atom a : o.targets) list.push_back(static_cast<long>(a));
      XChangeProperty(d, requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp) {
      long t = static_cast<long>(o.since);
      XChangeProperty(d, requestor, into, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    const auto at = std::find(o.targets.begin(), o.targets.end(), target);
    if (at == o.targets.end()) return false;
    const auto i = static_cast<size_t>(at - o.targets.begin());
    const SelectionItem& item = o.content.items[i];
    if (item.data.size() > INCR_LIMIT) {
      // Too big for one request: announce INCR and send chunks as the requestor deletes them.
      XSelectInput(d, requestor, PropertyChangeMask);
      long size = static_cast<long>(item.data.size());
      XChangeProperty(d, requestor, into, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
      transfers.push_back({requestor, into, o.types[i], item.format, std::make_shared<std::string>(item.data), 0,
                           selection, o.generation, deadline_after(INCR_STALL_SECONDS)});
    } else {
      XChangeProperty(d, requestor, into, o.types[i], item.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(item.data.data()),
                      static_cast<int>(item.data.size() / unit_size(item.format)));
      count_read(selection, requestor, o.generation);
    }
    return true;
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each pair is converted, and
  // the pairs we could not convert get None as their property, as the requestor then reads back.
  bool convert_multiple(const Owned& o, Atom selection, Window requestor, Atom list_property) {
    Display* d = display.get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, requestor, list_property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count,
                           &after, &raw) != Success)
      return false;
    std::vector<long> pairs;
    if (raw && format == 32) pairs.assign(reinterpret_cast<long*>(raw), reinterpret_cast<long*>(raw) + count);
    if (raw) XFree(raw);
    if (format != 32 || after != 0 || pairs.size() % 2 != 0 || pairs.empty()) return false;
    for (size_t i = 0; i < pairs.size(); i += 2) {
      const auto target = static_cast<Atom>(pairs[i]);
      const auto into = static_cast<Atom>(pairs[i + 1]);
      // A nested MULTIPLE, or a pair that would overwrite the list itself, is refused.
      if (target == multiple || into == None || into == list_property || !convert(o, selection, requestor, target, into))
        pairs[i + 1] = static_cast<long>(None);
    }
    XChangeProperty(d, requestor, list_property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  void next_chunk(Window requestor, Atom prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    if (it == transfers.end()) return;
    Display* d = display.get();
    const size_t unit = unit_size(it->format);
    size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
    n -= n % unit;
    x11::ErrorTrap trap;
    XChangeProperty(d, requestor, prop, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n / unit));
    const bool last = n == 0;
    it->offset += n;
    it->stall = deadline_after(INCR_STALL_SECONDS);
    const Atom selection = it->selection;
    const uint64_t generation = it->generation;
    if (last) {
      transfers.erase(it);
      count_read(selection, requestor, generation);
    }
    if (trap.failed(d)) {
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    }
  }

  void drop_stalled() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return t.stall < now; });
  }

  // Reads and deletes a property of our window, in as many requests as its size needs; none when it
  // is missing or larger than SNAPSHOT_LIMIT.
  std::optional<Property> take_property(Atom prop) {
    Display* d = display.get();
    Property p;
    long offset = 0;  // in 32-bit units
    for (;;) {
      Atom type;
      int format;
      unsigned long items = 0, after = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(d, window, prop, offset, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                             &bytes) != Success) {
        return std::nullopt;
      }
      if (type == None) {
        if (bytes) XFree(bytes);
        return std::nullopt;
      }
      p.type = type;
      p.format = format;
      const size_t size = items * unit_size(format);
      if (bytes) {
        p.data.append(reinterpret_cast<const char*>(bytes), size);
        XFree(bytes);
      }
      offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
      if (after == 0 || p.data.size() > SNAPSHOT_LIMIT) break;
    }
    XDeleteProperty(d, window, prop);
    XFlush(d);
    if (p.data.size() > SNAPSHOT_LIMIT) return std::nullopt;
    return p;
  }

  // A conversion was given up while its owner may still write into our property: later conversions
  // use another one, so that a late answer can't pass for theirs.
  void abandon() { property = atom("QUIBBET_SELECTION_" + std::to_string(++property_serial)); }

  // Asks the owner of `selection` for `target`. The owner may take STALL_SECONDS to answer and as
  // long again between the chunks of an INCR transfer, all of it within `until`.
  Fetched fetch(Atom selection, Atom target, Deadline until) {
    using Outcome = Fetched::Outcome;
    Display* d = display.get();
    const auto stall = [&] { return std::min(until, deadline_after(STALL_SECONDS)); };
    const Atom into = property;
    XDeleteProperty(d, window, into);
    XConvertSelection(d, selection, target, into, window, CurrentTime);
    XFlush(d);
    auto e = pump([&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == window && ev.xselection.selection == selection &&
             ev.xselection.target == target && (ev.xselection.property == into || ev.xselection.property == None);
    }, stall());
    if (!e) {
      abandon();
      return {Outcome::silent, {}};
    }
    if (e->xselection.property == None) return {Outcome::refused, {}};
    auto p = take_property(into);
    if (!p) {
      abandon();
      return {Outcome::abandoned, {}};
    }
    if (p->type != incr) return {Outcome::kept, std::move(*p)};
    // INCR: its value is a lower bound of the size; each deletion asks for the next chunk, an empty
    // chunk ends the data.
    if (p->format == 32 && p->data.size() >= sizeof(long) &&
        static_cast<unsigned long>(*reinterpret_cast<const long*>(p->data.data())) > SNAPSHOT_LIMIT) {
      abandon();
      return {Outcome::abandoned, {}};
    }
    Property whole;
    for (;;) {
      auto next = pump([&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == into &&
               ev.xproperty.state == PropertyNewValue;
      }, stall());
      auto chunk = next ? take_property(into) : std::nullopt;
      if (!chunk) {
        abandon();
        return {Outcome::abandoned, {}};
      }
      if (chunk->data.empty()) {
        if (whole.type == None) whole.type = chunk->type, whole.format = chunk->format;
        return {Outcome::kept, std::move(whole)};
      }
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.data += chunk->data;
      if (whole.data.size() > SNAPSHOT_LIMIT) {
        abandon();
        return {Outcome::abandoned, {}};
      }
    }
  }

  // Before reading a selection: handles what waits (XFixes news of its owner) and notes the time of
  // the ownership that the read sees, for put_back.
  void note_read(Atom selection) {
    pump(std::nullopt, Clock::now());
    read_time[index(selection)] = owner_time[index(selection)];
  }

  SelectionContent snapshot(Atom selection) {
    Display* d = display.get();
    const Window owner = XGetSelectionOwner(d, selection);  // a round trip: earlier events are queued now
    note_read(selection);
    if (auto it = owned.find(selection); it != owned.end()) return it->second.content;
    SelectionContent content;
    if (owner == None) return content;
    content.owned = true;
    const Deadline until = deadline_after(SNAPSHOT_SECONDS);
    std::vector<Atom> offered, fallback;
    const Fetched list = fetch(selection, targets, until);
    if (list.outcome == Fetched::Outcome::silent) {
      content.dropped.push_back("TARGETS");  // a hung owner: asking it for more would only wait more
      return content;
    }
    if (list.outcome == Fetched::Outcome::kept && list.property.format == 32) {
      const auto* atoms = reinterpret_cast<const long*>(list.property.data.data());
      for (size_t i = 0; i < list.property.data.size() / sizeof(long); ++i) {
        offered.push_back(static_cast<Atom>(atoms[i]));
      }
    } else {
      fallback = {utf8, XA_STRING};  // an owner that can't list its targets
    }
    // Targets that are requests or facts about the selection, not its content.
    const std::set<Atom> skip = {targets, multiple, timestamp, save_targets, delete_atom, insert_selection,
                                 insert_property};
    std::set<Atom> seen;
    for (const auto* wanted : {&offered, &fallback}) {
      for (Atom target : *wanted) {
        if (skip.count(target) || !seen.insert(target).second) continue;
        const Fetched got = Clock::now() < until ? fetch(selection, target, until) : Fetched{Fetched::Outcome::silent, {}};
        if (got.outcome == Fetched::Outcome::kept) {
          content.items.push_back({name(target), name(got.property.type), got.property.format, got.property.data});
        } else if (wanted == &offered || got.outcome != Fetched::Outcome::refused) {
          content.dropped.push_back(name(target));
        }
      }
    }
    return content;
  }

  // Makes us the owner of `selection` for `content` at `time` (none: a fresh server time); an unowned
  // content gives the selection up, ours only unless `clear_others`. True when the server did it.
  bool take(Atom selection, const SelectionContent& content, std::optional<Time> time, bool clear_others) {
    Display* d = display.get();
    const int i = index(selection);
    if (!content.owned) {
      const bool mine = owned.erase(selection) > 0;
      ours[i] = false;
      next_generation(selection);
      if (!mine && !clear_others) return true;
      XSetSelectionOwner(d, selection, None, time ? *time : server_time());
      return XGetSelectionOwner(d, selection) == None;  // a round trip, which also sends the request
    }
    Owned o{content, {}, {}, CurrentTime, 0};
    for (const auto& item : content.items) {
      o.targets.push_back(atom(item.target));
      o.types.push_back(atom(item.type));
    }
    o.since = time ? *time : server_time();
    XSetSelectionOwner(d, selection, window, o.since);
    if (XGetSelectionOwner(d, selection) != window) {
      // Someone else holds it (since a time after o.since, if we passed one).
      owned.erase(selection);
      ours[i] = false;
      return false;
    }
    o.generation = next_generation(selection);
    owner_time[i] = o.since;
    owned[selection] = std::move(o);
    ours[i] = true;
    return true;
  }

  bool restore(Atom selection, const SelectionContent& previous) {
    auto it = owned.find(selection);
    if (it == owned.end()) return false;  // we know already that it was taken
    // Even when another client's take is not known here yet, the server refuses this one then.
    return take(selection, previous, it->second.since, /*clear_others=*/false);
  }

  void put_back(Atom selection, const SelectionContent& previous) {
    take(selection, previous, read_time[index(selection)], /*clear_others=*/true);
  }

  std::optional<std::string> read_text(Atom selection) {
    Display* d = display.get();
    const Window owner = XGetSelectionOwner(d, selection);
    note_read(selection);
    if (auto it = owned.find(selection); it != owned.end()) {
      for (const auto& item : it->second.content.items) {
        if (item.target == "UTF8_STRING") return item.data;
      }
      return std::nullopt;
    }
    if (owner == None) return std::nullopt;
    // The caller waits for this (the text of a copy it asked for): one stall at most.
    const Deadline until = deadline_after(STALL_SECONDS);
    for (Atom target : {utf8, text_plain, static_cast<Atom>(XA_STRING)}) {
      const Fetched got = fetch(selection, target, until);
      if (got.outcome == Fetched::Outcome::silent) return std::nullopt;  // a hung owner
      if (got.outcome != Fetched::Outcome::kept || got.property.format != 8) continue;
      if (target == XA_STRING) return latin1_to_utf8(got.property.data);
      if (is_valid_utf8(got.property.data)) return got.property.data;
    }
    return std::nullopt;
  }

  bool hand_over(double seconds) {
    Display* d = display.get();
    auto it = owned.find(clipboard);
    if (it == owned.end() || XGetSelectionOwner(d, clipboard_manager) == None) return false;
    // The targets to save: everything we serve.
    std::vector<long> list;
    for (Atom a : it->second.targets) list.push_back(static_cast<long>(a));
    XChangeProperty(d, window, save_property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    XConvertSelection(d, clipboard_manager, save_targets, save_property, window, it->second.since);
    XFlush(d);
    // The manager reads our clipboard meanwhile: pump serves it.
    auto e = pump([&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == window &&
             ev.xselection.selection == clipboard_manager && ev.xselection.target == save_targets;
    }, deadline_after(seconds));
    XDeleteProperty(d, window, save_property);
    XFlush(d);
    return e && e->xselection.property != None;
  }
};

Clipboard::Clipboard(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.changed = std::move(changed);
  m.display = x11::open_display();
  if (!m.display) {
    throw std::runtime_error("Cannot open the X display " + x11::display_name_for_messages() +
                             " for the clipboard");
  }
  Display* d = m.display.get();
  m.window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, m.window, PropertyChangeMask);
  m.clipboard = m.atom("CLIPBOARD");
  m.clipboard_manager = m.atom("CLIPBOARD_MANAGER");
  m.targets = m.atom("TARGETS");
  m.multiple = m.atom("MULTIPLE");
  m.timestamp = m.atom("TIMESTAMP");
  m.incr = m.atom("INCR");
  m.atom_pair = m.atom("ATOM_PAIR");
  m.property = m.atom("QUIBBET_SELECTION");
  m.time_property = m.atom("QUIBBET_TIME");
  m.save_targets = m.atom("SAVE_TARGETS");
  m.save_property = m.atom("QUIBBET_SAVE");
  m.delete_atom = m.atom("DELETE");
  m.insert_selection = m.atom("INSERT_SELECTION");
  m.insert_property = m.atom("INSERT_PROPERTY");
  m.utf8 = m.atom("UTF8_STRING");
  m.text_plain = m.atom("text/plain;charset=utf-8");
  int error_base = 0;
  if (XFixesQueryExtension(d, &m.fixes_event, &error_base)) {
    for (Atom s : {m.clipboard, static_cast<Atom>(XA_PRIMARY)}) {
      XFixesSelectSelectionInput(d, m.window, s, XFixesSetSelectionOwnerNotifyMask);
    }
  } else {
    m.fixes_event = -1;
  }
  XFlush(d);
  if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("Cannot make a pipe for the clipboard");
  m.thread = std::thread([&m] { m.loop(); });
}

Clipboard::~Clipboard() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  char byte = 0;
  while (write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->wake) close(fd);
}

SelectionContent Clipboard::snapshot(Selection s) {
  return impl_->call([this, s] { return impl_->snapshot(impl_->selection_atom(s)); });
}

std::future<SelectionContent> Clipboard::snapshot_later(Selection s) {
  return impl_->later([this, s] { return impl_->snapshot(impl_->selection_atom(s)); });
}

bool Clipboard::own(Selection s, const SelectionContent& content) {
  return impl_->call([this, s, &content] {
    return impl_->take(impl_->selection_atom(s), content, std::nullopt, /*clear_others=*/false);
  });
}

bool Clipboard::restore(Selection s, const SelectionContent& previous) {
  return impl_->call([this, s, &previous] { return impl_->restore(impl_->selection_atom(s), previous); });
}

void Clipboard::put_back(Selection s, const SelectionContent& previous) {
  impl_->call([this, s, &previous] { impl_->put_back(impl_->selection_atom(s), previous); });
}

std::optional<std::string> Clipboard::read_text(Selection s) {
  return impl_->call([this, s] { return impl_->read_text(impl_->selection_atom(s)); });
}

bool Clipboard::hand_over(double seconds) {
  return impl_->call([this, seconds] { return impl_->hand_over(seconds); });
}

std::vector<uint64_t> Clipboard::readers(Selection s) const {
  std::lock_guard lock(impl_->readers_mu);
  return impl_->readers[s == Selection::clipboard ? 0 : 1];
}
uint64_t Clipboard::reads(Selection s) const {
  std::lock_guard lock(impl_->readers_mu);
  return impl_->readers[s == Selection::clipboard ? 0 : 1].size();
}
uint64_t Clipboard::taken(Selection s) const { return impl_->taken[s == Selection::clipboard ? 0 : 1].load(); }
bool Clipboard::ours(Selection s) const { return impl_->ours[s == Selection::clipboard ? 0 : 1].load(); }

}  // namespace quibbet::shell
