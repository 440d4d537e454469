/*
 * Reads and owns the X11 CLIPBOARD and PRIMARY selections on one dedicated thread with its own
 * display connection. Each public method runs its work on that thread through call(): a task queue
 * guarded by a mutex plus a wake pipe, with the caller blocking on a future. The thread's loop
 * runs the queued tasks, handles pending X events, then polls the connection and the pipe. While
 * it owns a selection it answers requests (TARGETS, TIMESTAMP, MULTIPLE, and INCR for large data)
 * and counts the reads. XFixes reports when another client takes the selection. A snapshot copies
 * another owner's content target by target, so that own() can later give it back.
 */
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

// Fractional seconds become a steady-clock deadline, e.g. _after(1.0) is one second from now.
Deadline _after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// How long one conversion of another client's selection may take.
constexpr double CONVERT_SECONDS = 1.0;
// A client that stops taking INCR chunks for this long is given up.
constexpr double INCR_STALL_SECONDS = 5.0;
// Bytes per INCR chunk before rounding down to whole items.
constexpr size_t INCR_CHUNK = 64 * 1024;
// The most we keep of one selection (an image, say) to give it back later.
constexpr size_t SNAPSHOT_LIMIT = 64u * 1024 * 1024;

// Xlib hands format-32 data as C longs (8 bytes on 64-bit systems), so items are counted in longs
// there, and in 1 or 2 bytes for formats 8 and 16.
size_t _unit(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

// Succeeds only when every character is ASCII or a two-byte sequence led by 0xC2 or 0xC3 (U+0080
// to U+00FF), e.g. C3 A9 gives (3<<6)|0x29 = 0xE9. Any other text gives an empty string, which
// matches an empty input.
std::string _latin1(const std::string& utf8) {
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

// A property read back from our own window: its type, its format in bits (8, 16 or 32), and its
// bytes.
struct Property {
  Atom type = None;
  int format = 0;
  std::string data;
};

}  // namespace

SelectionContent text_content(const std::string& utf8) {
  SelectionContent content;
  content.owned = true;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
    content.items.push_back({target, "UTF8_STRING", 8, utf8});
  }
  std::string latin1 = _latin1(utf8);
  // STRING is offered only when the text fits Latin-1. Empty text still gets an empty STRING item,
  // because its empty conversion cannot be told apart from a failed one.
  if (!latin1.empty() || utf8.empty()) content.items.push_back({"STRING", "STRING", 8, latin1});
  return content;
}

struct Clipboard::Impl {
  // One selection we own: what we serve and since when.
  struct Owned {
    SelectionContent content;
    // Parallel to content.items: targets[i] and types[i] belong to items[i], and convert() depends
    // on that order.
    std::vector<Atom> targets, types;  // of each item, interned when we took the selection
    Time since = CurrentTime;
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
    // Reset on every chunk sent; drop_stalled removes the transfer once the deadline passes.
    Deadline stall;
  };

  x11::DisplayPtr display;
  Window window = None;
  // Stays -1 without the XFixes extension, and then no change of owner is ever counted in taken.
  int fixes_event = -1;
  Atom clipboard, targets, multiple, timestamp, incr, atom_pair, property, time_property, save_targets, delete_atom,
      utf8, text_plain;
  std::map<Atom, Owned> owned;  // thread only
  std::vector<Transfer> transfers;
  std::function<void()> changed;

  // Index 0 is CLIPBOARD and 1 is PRIMARY. These are atomics so that any thread can read them
  // without going through the queue. reads is reset on each successful own, and taken counts each
  // time another client became owner.
  std::atomic<uint64_t> reads[2] = {0, 0};
  std::atomic<uint64_t> taken[2] = {0, 0};
  std::atomic<bool> ours[2] = {false, false};

  // A write to wake[1] wakes the loop's poll on wake[0].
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
  // Any atom other than CLIPBOARD maps to index 1, PRIMARY's slot.
  int index(Atom selection) const { return selection == clipboard ? 0 : 1; }
  void notify() {
    if (changed) changed();
  }

  // Runs `work` on the clipboard thread and waits for its result.
  template <typename F>
  auto call(F work) -> decltype(work()) {
    using R = decltype(work());
    // The packaged_task is held by a shared_ptr so that the queued std::function stays copyable.
    // get() rethrows whatever `work` threw. A call from the clipboard thread itself would wait
    // forever, since only that thread runs the queue.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu);
      tasks.emplace_back([task] { (*task)(); });
    }
    char byte = 0;
    // The pipe is non-blocking, so a full pipe ends the loop at once; a full pipe already holds
    // unread bytes that will wake the poll.
    while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    return result.get();
  }

  // --- the thread ---

  void loop() {
    // Each pass runs every queued task, then drains the events Xlib has already buffered before
    // polling. poll only sees the socket, so buffered events would otherwise wait.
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
      // While INCR transfers are running, the thread wakes every 500 ms so that drop_stalled can
      // run; otherwise it waits with no limit.
      int timeout = transfers.empty() ? -1 : 500;
      // poll ignores a negative descriptor, so after a lost connection only the wake pipe is
      // watched.
      if (x11::connection_lost(d)) fds[0].fd = -1;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        char buf[64];
        // The pipe is drained until the non-blocking read finds it empty.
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
      // Without `want`, this only drains what is pending, which is how loop and restore use it.
      if (!want || x11::connection_lost(d)) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // Events that don't match are still dispatched, so our own requests keep being served while
      // we wait for another client. Each wait is capped at 100 ms so that stalled transfers are
      // dropped meanwhile.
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
        // A clear stamped before our ownership belongs to an earlier one and is ignored, e.g.
        // since=1000 and a clear at 900 keeps the selection.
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
        // XFixes events arrive as base plus XFixesSelectionNotify. Changes made by our own window
        // are skipped, so own() never counts as taken.
        if (fixes_event >= 0 && e.type == fixes_event + XFixesSelectionNotify) {
          const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
          if (n.owner != window && (n.selection == clipboard || n.selection == XA_PRIMARY)) {
            ++taken[index(n.selection)];
            notify();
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
    }, _after(CONVERT_SECONDS));
    return e ? e->xproperty.time : CurrentTime;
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
      // TARGETS lists the three special targets first, then each item's target in order.
      std::vector<long> list = {static_cast<long>(targets), static_cast<long>(timestamp), static_cast<long>(multiple)};
      for (Atom a : o.targets) list.push_back(static_cast<long>(a));
      XChangeProperty(d, requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp) {
      // TIMESTAMP answers with the time we took ownership.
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
                           selection, _after(INCR_STALL_SECONDS)});
    } else {
      XChangeProperty(d, requestor, into, o.types[i], item.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(item.data.data()),
                      static_cast<int>(item.data.size() / _unit(item.format)));
      ++reads[index(selection)];
      notify();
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
    // Up to 1<<16 32-bit units of the list are read. A list with more remaining, an odd count, or
    // a format other than 32 refuses the whole request.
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
    // The pairs go back with the original type, and each pair that failed now names None.
    XChangeProperty(d, requestor, list_property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  // Each deletion of the transfer's property (the INCR announcement first) sends the next chunk:
  // min(64 KiB, remaining), rounded down to whole items. For 150000 bytes in format 8 the chunks
  // are 65536, 65536, 18928 and then an empty one, which ends the transfer.
  void next_chunk(Window requestor, Atom prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    if (it == transfers.end()) return;
    Display* d = display.get();
    const size_t unit = _unit(it->format);
    size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
    n -= n % unit;
    x11::ErrorTrap trap;
    XChangeProperty(d, requestor, prop, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n / unit));
    const bool last = n == 0;
    it->offset += n;
    it->stall = _after(INCR_STALL_SECONDS);
    const Atom selection = it->selection;
    if (last) {
      transfers.erase(it);
      ++reads[index(selection)];
      notify();
    }
    // An error while writing means the requestor is gone, so its transfer is removed.
    if (trap.failed(d)) {
      std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    }
  }

  // Drops transfers whose requestor took no chunk within INCR_STALL_SECONDS.
  void drop_stalled() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return t.stall < now; });
  }

  // Reads and deletes a property of our window, in as many requests as its size needs.
  std::optional<Property> take_property(Atom prop) {
    Display* d = display.get();
    Property p;
    // XGetWindowProperty takes offsets in 32-bit units. Below, 4096 items of format 8 advance it
    // by 1024.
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
      // For format 32 Xlib returns longs, so the byte count uses sizeof(long) per item.
      const size_t size = items * _unit(format);
      if (bytes) {
        p.data.append(reinterpret_cast<const char*>(bytes), size);
        XFree(bytes);
      }
      offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
      if (after == 0 || p.data.size() > SNAPSHOT_LIMIT) break;
    }
    // The property is deleted after reading; during INCR this deletion asks the owner for its next
    // chunk.
    XDeleteProperty(d, window, prop);
    XFlush(d);
    // Data past SNAPSHOT_LIMIT is read no further, and the property is deleted before giving up.
    if (p.data.size() > SNAPSHOT_LIMIT) return std::nullopt;
    return p;
  }

  // Asks the owner of `selection` for `target`; the data, or none when it refuses or is too slow.
  std::optional<Property> convert(Atom selection, Atom target, Deadline until) {
    Display* d = display.get();
    // An old value must not be mistaken for this conversion's answer.
    XDeleteProperty(d, window, property);
    XConvertSelection(d, selection, target, property, window, CurrentTime);
    XFlush(d);
    auto e = pump([&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == window && ev.xselection.selection == selection &&
             ev.xselection.target == target;
    }, std::min(until, _after(CONVERT_SECONDS)));
    if (!e || e->xselection.property == None) return std::nullopt;
    auto p = take_property(e->xselection.property);
    // Data that is not INCR is returned as it is. For INCR, take_property has already deleted the
    // announcement, which tells the owner to start sending.
    if (!p || p->type != incr) return p;
    // INCR: each deletion asks for the next chunk; an empty chunk ends the data.
    Property whole;
    for (;;) {
      auto next = pump([&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == property &&
               ev.xproperty.state == PropertyNewValue;
      }, std::min(until, _after(CONVERT_SECONDS)));
      if (!next) return std::nullopt;
      auto chunk = take_property(property);
      if (!chunk) return std::nullopt;
      if (chunk->data.empty()) {
        // When the very first chunk is empty, its type and format still describe the result.
        if (whole.type == None) whole.type = chunk->type, whole.format = chunk->format;
        return whole;
      }
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.data += chunk->data;
      if (whole.data.size() > SNAPSHOT_LIMIT) return std::nullopt;
    }
  }

  // Content we own is copied straight from `owned`. With no owner, the result has owned=false and
  // no items. Otherwise every listed target is converted within SNAPSHOT_SECONDS overall.
  SelectionContent snapshot(Atom selection) {
    if (auto it = owned.find(selection); it != owned.end()) return it->second.content;
    SelectionContent content;
    Display* d = display.get();
    if (XGetSelectionOwner(d, selection) == None) return content;
    content.owned = true;
    const Deadline until = _after(SNAPSHOT_SECONDS);
    std::vector<Atom> wanted;
    if (auto list = convert(selection, targets, until); list && list->format == 32) {
      const auto* atoms = reinterpret_cast<const long*>(list->data.data());
      for (size_t i = 0; i < list->data.size() / sizeof(long); ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
    } else {
      wanted = {utf8, XA_STRING};  // an owner that can't list its targets
    }
    // Targets that are requests or facts about the selection, not its content.
    const std::set<Atom> skip = {targets, multiple, timestamp, save_targets, delete_atom, atom("INSERT_SELECTION"),
                                 atom("INSERT_PROPERTY"), atom("SAVE_TARGETS")};
    std::set<Atom> seen;
    for (Atom target : wanted) {
      // Special targets and duplicates are skipped, and once the deadline passes the remaining
      // targets are skipped too.
      if (skip.count(target) || !seen.insert(target).second || Clock::now() >= until) continue;
      if (auto p = convert(selection, target, until)) {
        content.items.push_back({name(target), name(p->type), p->format, std::move(p->data)});
      }
    }
    return content;
  }

  // `force`: also take an unowned content's selection from another client (by giving it up).
  bool own(Atom selection, const SelectionContent& content, bool force = false) {
    Display* d = display.get();
    if (!content.owned) {
      if (owned.erase(selection) || force) XSetSelectionOwner(d, selection, None, server_time());
      ours[index(selection)] = false;
      XFlush(d);
      return true;
    }
    Owned o{content, {}, {}, CurrentTime};
    for (const auto& item : content.items) {
      o.targets.push_back(atom(item.target));
      o.types.push_back(atom(item.type));
    }
    o.since = server_time();
    XSetSelectionOwner(d, selection, window, o.since);
    // The server refuses ownership when the time is older than the current owner's, so ownership
    // is checked rather than assumed.
    if (XGetSelectionOwner(d, selection) != window) return false;
    owned[selection] = std::move(o);
    // reads counts from zero for each new ownership.
    reads[index(selection)] = 0;
    ours[index(selection)] = true;
    return true;
  }

  // Our own content answers from its UTF8_STRING item. Another owner is asked for UTF8_STRING,
  // then text/plain, keeping only valid UTF-8, and finally STRING converted from Latin-1.
  std::optional<std::string> read_text(Atom selection) {
    if (auto it = owned.find(selection); it != owned.end()) {
      for (const auto& item : it->second.content.items) {
        if (item.target == "UTF8_STRING") return item.data;
      }
      return std::nullopt;
    }
    if (XGetSelectionOwner(display.get(), selection) == None) return std::nullopt;
    const Deadline until = _after(SNAPSHOT_SECONDS);
    for (Atom target : {utf8, text_plain}) {
      if (auto p = convert(selection, target, until); p && p->format == 8) {
        if (is_valid_utf8(p->data)) return p->data;
      }
    }
    if (auto p = convert(selection, XA_STRING, until); p && p->format == 8) return latin1_to_utf8(p->data);
    return std::nullopt;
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
  // A 1x1 window off screen owns the selections and receives converted data. Its
  // PropertyChangeMask feeds server_time and INCR reads.
  m.window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, m.window, PropertyChangeMask);
  m.clipboard = m.atom("CLIPBOARD");
  m.targets = m.atom("TARGETS");
  m.multiple = m.atom("MULTIPLE");
  m.timestamp = m.atom("TIMESTAMP");
  m.incr = m.atom("INCR");
  m.atom_pair = m.atom("ATOM_PAIR");
  // The property on our window into which other owners write conversions.
  m.property = m.atom("QUIBBET_SELECTION");
  m.time_property = m.atom("QUIBBET_TIME");
  m.save_targets = m.atom("SAVE_TARGETS");
  m.delete_atom = m.atom("DELETE");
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
  // The thread starts last, after every atom is set, because loop reads them. Impl lives behind a
  // unique_ptr, so the reference m stays valid.
  m.thread = std::thread([&m] { m.loop(); });
}

Clipboard::~Clipboard() {
  {
    std::lock_guard lock(impl_->mu);
    // stopping is set under the lock and then the pipe is written, so the loop sees it on its next
    // pass. The pipe is closed only after the join.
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

bool Clipboard::own(Selection s, const SelectionContent& content) {
  return impl_->call([this, s, &content] { return impl_->own(impl_->selection_atom(s), content); });
}

// A SelectionClear that is already waiting is handled first. Without that, content another client
// just copied would be overwritten by the older content.
bool Clipboard::restore(Selection s, const SelectionContent& previous) {
  return impl_->call([this, s, &previous] {
    const Atom selection = impl_->selection_atom(s);
    // Handle a SelectionClear that is already waiting before deciding.
    impl_->pump(std::nullopt, Clock::now());
    if (!impl_->owned.count(selection)) return false;
    return impl_->own(selection, previous);
  });
}

void Clipboard::put_back(Selection s, const SelectionContent& previous) {
  // With force, an empty `previous` also clears another client's ownership.
  impl_->call([this, s, &previous] { return impl_->own(impl_->selection_atom(s), previous, /*force=*/true); });
}

std::optional<std::string> Clipboard::read_text(Selection s) {
  return impl_->call([this, s] { return impl_->read_text(impl_->selection_atom(s)); });
}

std::future<SelectionContent> Clipboard::snapshot_later(Selection s) {
  // A thread of its own blocks in call(), so the caller is not held up.
  return std::async(std::launch::async, [this, s] { return snapshot(s); });
}

std::vector<uint64_t> Clipboard::readers(Selection s) const {
  // Who read is not told apart yet: each read stands for a reader of its own.
  std::vector<uint64_t> ids(reads(s));
  // With 3 reads the ids are {1, 2, 3}.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  return ids;
}

// Always false here: nothing is handed over.
bool Clipboard::hand_over(double) { return false; }

uint64_t Clipboard::reads(Selection s) const { return impl_->reads[s == Selection::clipboard ? 0 : 1].load(); }
uint64_t Clipboard::taken(Selection s) const { return impl_->taken[s == Selection::clipboard ? 0 : 1].load(); }
bool Clipboard::ours(Selection s) const { return impl_->ours[s == Selection::clipboard ? 0 : 1].load(); }

}  // namespace quibbet::shell
