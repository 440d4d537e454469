// The shell's selection owner against plain Xlib clients on a private X display.
#include <gtest/gtest.h>  // before Xlib, whose None macro would break it

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/x11_display.h"
#include "shell/clipboard.h"
#include "x11/x11_harness.h"

namespace quibbet::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes per item in the buffer Xlib returns: format 8 gives 1 and 16 gives 2, but format 32 gives
// sizeof(long), which is 8 on 64-bit Linux, because Xlib widens each 32-bit item to a native long.
size_t unit(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

// A property's value as Xlib gives it (format 32: one native long per item).
struct Value {
  // None here never reaches a caller, because get_property returns no Value when the property does
  // not exist.
  Atom type = None;
  int format = 0;
  std::string data;
};

std::optional<Value> get_property(Display* d, Window w, Atom property, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length is counted in 32-bit units, so 16 << 20 asks for up to 64 MiB in one read. When
  // `remove` is set, the server deletes the property only if that read took all of it.
  if (XGetWindowProperty(d, w, property, 0, 16 << 20, remove ? True : False, AnyPropertyType, &type, &format, &n,
                         &after, &raw) != Success) {
    return std::nullopt;
  }
  std::optional<Value> value;
  // A type of None means the property was absent, and the result stays empty. The byte count is
  // the item count times unit(format): three atoms in format 32 come to 24 bytes on a 64-bit
  // build.
  if (type != None) value = Value{type, format, std::string(reinterpret_cast<const char*>(raw), n * unit(format))};
  if (raw) XFree(raw);
  return value;
}

using EventMatch = std::function<bool(const XEvent&)>;

// Takes the first event that `match` accepts out of the queue, leaving the others there; none when
// none came in time.
std::optional<XEvent> wait_event(Display* d, const EventMatch& match, std::chrono::milliseconds timeout = 10s) {
  // The deadline is fixed once, so repeated polls cannot stretch the wait. With 0ms the queue is
  // checked once and the call returns at once.
  const auto until = Clock::now() + timeout;
  for (;;) {
    XEvent e;
    // Xlib wants a plain C predicate, so this lambda captures nothing and reaches `match` through
    // the XPointer argument.
    const auto test = [](Display*, XEvent* ev, XPointer arg) -> Bool {
      return (*reinterpret_cast<const EventMatch*>(arg))(*ev) ? True : False;
    };
    // XCheckIfEvent reads what has already arrived and removes only the first matching event.
    // Events the caller does not want stay queued for later waits or for another loop.
    if (XCheckIfEvent(d, &e, test, reinterpret_cast<XPointer>(const_cast<EventMatch*>(&match)))) return e;
    if (Clock::now() >= until) return std::nullopt;
    // Waits at most 10 ms for more data on the connection, so the loop neither spins nor
    // oversleeps the deadline.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 10);
  }
}

// Reads `target` of `selection` as a requestor with window `w` (which must hear its property
// changes), following INCR; none when the owner refuses or does not answer.
std::optional<Value> read_selection(Display* d, Window w, Atom selection, Atom target) {
  const Atom into = XInternAtom(d, "TEST_READ", False), incr = XInternAtom(d, "INCR", False);
  // Clears any value left by an earlier read, so a stale property cannot pass for this answer.
  XDeleteProperty(d, w, into);
  XConvertSelection(d, selection, target, into, w, CurrentTime);
  XFlush(d);
  auto e = wait_event(d, [&](const XEvent& ev) {
    return ev.type == SelectionNotify && ev.xselection.requestor == w && ev.xselection.selection == selection &&
           ev.xselection.target == target;
  });
  // An answer with property None means the owner refused the target.
  if (!e || e->xselection.property == None) return std::nullopt;
  const auto ours = [&](const XEvent& ev) {
    return ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == into;
  };
  // XSync makes every PropertyNotify caused so far, including the one for the owner's answer,
  // reach the queue. The drain below throws them away so that the INCR loop waits only for chunks
  // that come later.
  XSync(d, False);
  while (wait_event(d, ours, 0ms)) {
  }  // the changes so far, the answer's own among them
  // Reading with delete matters for INCR: deleting the INCR property is the signal for the owner
  // to send the first piece.
  auto value = get_property(d, w, into, true);
  // A value whose type is not INCR is the whole answer.
  if (!value || value->type != incr) return value;
  Value whole;
  for (;;) {
    // Each piece arrives as a PropertyNewValue. Our own delete of the previous piece raises a
    // PropertyDelete, which this match skips. If no piece comes within the default 10 s, the read
    // fails.
    if (!wait_event(d, [&](const XEvent& ev) { return ours(ev) && ev.xproperty.state == PropertyNewValue; })) {
      return std::nullopt;
    }
    auto chunk = get_property(d, w, into, true);
    if (!chunk) return std::nullopt;
    whole.type = chunk->type;
    whole.format = chunk->format;
    // A zero-length piece ends the transfer. The type and format come from the pieces, not from
    // the INCR header.
    if (chunk->data.empty()) return whole;
    whole.data += chunk->data;
  }
}

// Absence reads as "(none)", so a failed read shows up in an assertion message instead of looking
// like empty data.
std::string text_of(const std::optional<Value>& value) { return value ? value->data : "(none)"; }

// A plain client on the test's thread.
struct Client {
  // Both members are set at construction. The window is None when the display cannot be opened,
  // and tests check `d` before using the client.
  Display* d = XOpenDisplay(nullptr);
  Window w = d ? XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0) : None;
  Client() {
    // read_selection depends on hearing property changes on this window.
    if (d) XSelectInput(d, w, PropertyChangeMask);
  }
  ~Client() {
    // Closing the connection also destroys the window and frees the atoms' server-side state tied
    // to this client.
    if (d) XCloseDisplay(d);
  }
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  // Asks the CLIPBOARD owner for `target` into `property`; the property the owner answered with.
  Atom convert(Atom target, Atom property) {
    XConvertSelection(d, atom("CLIPBOARD"), target, property, w, CurrentTime);
    XFlush(d);
    // This matches any SelectionNotify, which is enough because the client has only one request
    // out at a time. It gives up after 5 s.
    auto e = wait_event(d, [&](const XEvent& ev) { return ev.type == SelectionNotify; }, 5s);
    if (!e) ADD_FAILURE() << "no SelectionNotify";
    // None means the owner refused. Otherwise the caller reads the answer from the property named
    // here.
    return e ? e->xselection.property : None;
  }

  std::vector<unsigned char> bytes(Atom property, Atom* type = nullptr) {
    // Reads without deleting, so the same property can be read more than once.
    auto value = get_property(d, w, property, false);
    if (type) *type = value ? value->type : None;
    return value ? std::vector<unsigned char>(value->data.begin(), value->data.end()) : std::vector<unsigned char>{};
  }

  std::optional<Value> read(const char* selection, const char* target) {
    return read_selection(d, w, atom(selection), atom(target));
  }
  Window owner(const char* selection) { return XGetSelectionOwner(d, atom(selection)); }

  // Hears every change of owner of `selection` from now on.
  void watch(const char* selection) {
    int error_base = 0;
    // The XFixes query sets `fixes_event`, the event base that changes() adds
    // XFixesSelectionNotify to. The test fails here if the extension is missing.
    ASSERT_TRUE(XFixesQueryExtension(d, &fixes_event, &error_base));
    XFixesSelectSelectionInput(d, w, atom(selection), XFixesSetSelectionOwnerNotifyMask);
    // The sync makes the subscription take effect before the caller goes on, so an ownership
    // change right after watch() is still heard.
    XSync(d, False);
  }
  // The changes heard since the last call: the new owner and the time the server recorded for it.
  std::vector<std::pair<Window, Time>> changes() {
    // After the sync, the server has sent every notify caused by earlier requests, so the drain
    // below misses none of them.
    XSync(d, False);
    std::vector<std::pair<Window, Time>> out;
    while (auto e = wait_event(d, [&](const XEvent& ev) { return ev.type == fixes_event + XFixesSelectionNotify; }, 0ms)) {
      // XFixes events come in the generic XEvent union and are read through the extension's own
      // struct.
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(*e);
      out.emplace_back(n.owner, n.selection_timestamp);
    }
    return out;
  }
  // Stays -1 until watch() has run. Until then changes() matches no event.
  int fixes_event = -1;
  // The server time at which the owner of CLIPBOARD says it took it.
  Time timestamp() {
    auto value = read("CLIPBOARD", "TIMESTAMP");
    // TIMESTAMP comes back as one format-32 item, which is one native long. Any other shape yields
    // CurrentTime (0), and callers treat that as failure.
    return value && value->data.size() == sizeof(long) ? static_cast<Time>(*reinterpret_cast<const long*>(value->data.data()))
                                                       : CurrentTime;
  }
};

// Another client of the display on a connection and thread of its own: owns selections and answers
// for them as told (slowly, in small INCR pieces, not at all), or stands in for a clipboard manager.
class FakeClient {
 public:
  // Describes how this client answers one target. The fields combine: for example, `chunk` with
  // `stop_after` gives an INCR transfer that stalls.
  struct Target {
    std::string type;
    std::string data;
    std::chrono::milliseconds delay{0};  // it answers after this long
    bool held = false;                   // it answers once release() is called
    bool refuse = false;                 // listed in TARGETS, refused when asked
    size_t chunk = 0;                    // sends the data through INCR in pieces of this size
    size_t stop_after = SIZE_MAX;        // INCR: sends no more (and never ends) after this many bytes
    std::chrono::milliseconds pace{0};   // INCR: waits this long before each piece
  };
  using Targets = std::map<std::string, Target>;

  // Uses its own connection, so its events and requests never mix with the Client's or the
  // shell's.
  FakeClient() : display_(x11::open_display()) {
    if (!display_) throw std::runtime_error("no display");
    d_ = display_.get();
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Needed to hear the PropertyNotify that time_after() uses for a server time, and the changes
    // that read_selection() waits for during save().
    XSelectInput(d_, w_, PropertyChangeMask);
    XSync(d_, False);
    // The thread starts last, after the window exists, because loop() begins reading events at
    // once.
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeClient() {
    {
      std::lock_guard lock(gate_mu_);
      stopping_ = true;
      // Setting `open_` as well wakes an answer held on the gate, so the loop can reach its
      // `stopping_` check and join() returns.
      open_ = true;
    }
    gate_.notify_all();
    thread_.join();
  }

  Window window() const { return w_; }

  // Takes `selection` at a server time later than `after` to serve `targets`; the time, or none when
  // the server did not make it the owner.
  std::optional<Time> own(const std::string& selection, Targets targets, Time after = 0) {
    // Holding mu_ keeps the loop thread off the connection while this thread uses it. Events that
    // time_after() does not take stay queued for the loop.
    std::lock_guard lock(mu_);
    const Time time = time_after(after);
    const Atom s = atom(selection);
    // The targets are in place before the selection is taken, so a request that arrives right away
    // is served.
    served_[s] = std::move(targets);
    XSetSelectionOwner(d_, s, w_, time);
    // The server ignores the take if `time` is older than the current owner's time, so asking for
    // the owner shows whether it worked.
    if (XGetSelectionOwner(d_, s) != w_) return std::nullopt;
    return time;
  }

  // Becomes the clipboard manager: on SAVE_TARGETS it reads every target of CLIPBOARD, answers, and
  // then owns CLIPBOARD with what it read.
  bool manage() {
    std::lock_guard lock(mu_);
    managing_ = true;
    XSetSelectionOwner(d_, atom("CLIPBOARD_MANAGER"), w_, CurrentTime);
    return XGetSelectionOwner(d_, atom("CLIPBOARD_MANAGER")) == w_;
  }
  Targets saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

  // Waits until a client has asked for `target`.
  bool wait_asked(const std::string& target) {
    std::unique_lock lock(gate_mu_);
    // Waits up to 10 s. answer() records each asked target and notifies under gate_mu_.
    return gate_.wait_for(lock, 10s, [&] { return asked_.count(target) > 0; });
  }
  // Lets the held targets answer.
  void release() {
    {
      std::lock_guard lock(gate_mu_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  // One INCR send in progress, found again by requestor and property when that property is
  // deleted.
  struct Transfer {
    Window requestor;
    Atom property;
    Target target;
    size_t offset = 0;
  };

  Atom atom(const std::string& name) { return XInternAtom(d_, name.c_str(), False); }
  std::string name(Atom a) {
    char* n = XGetAtomName(d_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }

  // An append of zero bytes still makes the server send PropertyNotify, and that event carries the
  // server's current time.
  Time time_after(Time after) {
    const Atom stamp = atom("FAKE_TIME");
    const auto until = Clock::now() + 10s;
    for (;;) {
      XChangeProperty(d_, w_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
      auto e = wait_event(d_, [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == w_ && ev.xproperty.atom == stamp;
      });
      if (!e) throw std::runtime_error("no server time");
      // Retries until the server's time passes `after`. After 10 s it returns whatever time it
      // has, and the check in own() then decides the result.
      if (e->xproperty.time > after || Clock::now() > until) return e->xproperty.time;
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(gate_mu_);
        // `stopping_` is read under gate_mu_ and never under mu_, so the destructor can set it
        // while the loop holds mu_ waiting on a held answer.
        if (stopping_) return;
      }
      {
        std::lock_guard lock(mu_);
        // Handles every queued event under mu_, then polls for up to 10 ms without the lock, so
        // own() and manage() can get in between.
        while (XPending(d_) > 0) {
          XEvent e;
          XNextEvent(d_, &e);
          handle(e);
        }
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionRequest) {
      const auto& r = e.xselectionrequest;
      // Only a SAVE_TARGETS request on CLIPBOARD_MANAGER, after manage(), starts a save. Every
      // other request, including TARGETS on the manager selection, goes through answer().
      if (managing_ && r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS")) {
        save(r);
      } else {
        answer(r);
      }
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      // During INCR, a requestor deleting the property asks for the next piece. Deletes this
      // client makes on its own window match no transfer.
      next_chunk(e.xproperty.window, e.xproperty.atom);
    } else if (e.type == SelectionClear) {
      // A clear read after this client took the selection again (own() runs on the test's thread) is
      // stale: it still serves.
      if (XGetSelectionOwner(d_, e.xselectionclear.selection) != w_) served_.erase(e.xselectionclear.selection);
    }
  }

  // Sends the SelectionNotify that the server does not send for us. It echoes the request's time.
  // A property of None tells the requestor it was refused.
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = d_;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = property;
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    XFlush(d_);
  }

  void answer(const XSelectionRequestEvent& r) {
    // A requestor that names no property gets the answer in a property named after the target.
    const Atom into = r.property == None ? r.target : r.property;
    auto served = served_.find(r.selection);
    if (served == served_.end()) return reply(r, None);
    if (r.target == atom("TARGETS")) {
      // TARGETS lists itself, then the served targets in the map's key order. Upper case sorts
      // first, so "UTF8_STRING" comes before "image/png" and "text/html".
      std::vector<long> list = {static_cast<long>(atom("TARGETS"))};
      for (const auto& [target, _] : served->second) list.push_back(static_cast<long>(atom(target)));
      XChangeProperty(d_, r.requestor, into, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return reply(r, into);
    }
    const std::string target = name(r.target);
    auto found = served->second.find(target);
    if (found == served->second.end()) return reply(r, None);
    // A copy, so the transfer keeps its own Target even if `served_` changes later.
    const Target t = found->second;
    {
      std::unique_lock lock(gate_mu_);
      asked_.insert(target);
      gate_.notify_all();
      // The loop thread holds mu_ while it waits here for up to 30 s. Until release() or the
      // destructor opens the gate, this client handles no other event.
      if (t.held) gate_.wait_for(lock, 30s, [&] { return open_; });
    }
    // A refused target is still recorded as asked, so wait_asked() sees the request before the
    // refusal.
    if (t.refuse) return reply(r, None);
    std::this_thread::sleep_for(t.delay);
    if (t.chunk > 0) {
      // Listens on the requestor's window, so its deletes of the property come back as
      // PropertyDelete events.
      XSelectInput(d_, r.requestor, PropertyChangeMask);
      const long size = static_cast<long>(t.data.size());
      // The INCR header is the total size as one format-32 long. No data goes out until the
      // requestor deletes this property.
      XChangeProperty(d_, r.requestor, into, atom("INCR"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back({r.requestor, into, t, 0});
    } else {
      XChangeProperty(d_, r.requestor, into, atom(t.type), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.data.data()), static_cast<int>(t.data.size()));
    }
    reply(r, into);
  }

  // Sends the next piece of the matching transfer. Example: 2,000,000 bytes in 32,768-byte pieces
  // takes 61 full pieces, then 1,152 bytes, then an empty piece that ends the transfer.
  void next_chunk(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Once `offset` reaches `stop_after`, nothing more is sent and the transfer stays listed, so
    // the requestor never gets its ending piece. For example, 64 KiB in 4,096-byte pieces stops
    // after 16 pieces.
    if (it == transfers_.end() || it->offset >= it->target.stop_after) return;
    const size_t n = std::min(it->target.chunk, it->target.data.size() - it->offset);
    std::this_thread::sleep_for(it->target.pace);
    XChangeProperty(d_, requestor, property, atom(it->target.type), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->target.data.data() + it->offset), static_cast<int>(n));
    XFlush(d_);
    it->offset += n;
    // The empty piece sent at the end of the data ends the transfer, so the record can go.
    if (n == 0) transfers_.erase(it);
  }

  void save(const XSelectionRequestEvent& r) {
    const Atom clipboard = atom("CLIPBOARD");
    // These targets describe the selection rather than hold its data, so none of them is saved.
    const std::set<Atom> skip = {atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE"), atom("SAVE_TARGETS")};
    Targets saved;
    // This runs on the loop thread, which owns the connection. read_selection() takes only its own
    // events, so other requests wait in the queue until the save ends.
    if (auto list = read_selection(d_, w_, clipboard, atom("TARGETS")); list && list->format == 32) {
      const auto* atoms = reinterpret_cast<const long*>(list->data.data());
      for (size_t i = 0; i < list->data.size() / sizeof(long); ++i) {
        const auto target = static_cast<Atom>(atoms[i]);
        if (skip.count(target)) continue;
        // A target that fails to read is left out, and the rest are still saved.
        if (auto value = read_selection(d_, w_, clipboard, target)) {
          saved[name(target)] = Target{.type = name(value->type), .data = value->data};
        }
      }
    }
    // A copy for saved(). `served_` then serves the same content once this client owns CLIPBOARD.
    saved_ = saved;
    served_[clipboard] = std::move(saved);
    // The clipboard is ours before the answer goes out: whoever reads it after the answer finds us.
    XSetSelectionOwner(d_, clipboard, w_, CurrentTime);
    // Answered with the request's property, or with the target when the request named none.
    reply(r, r.property == None ? r.target : r.property);
  }

  x11::DisplayPtr display_;
  // Borrowed from `display_`, which closes the connection.
  Display* d_ = nullptr;
  Window w_ = None;
  std::thread thread_;

  std::mutex mu_;  // the connection and everything below
  // For each selection atom, the targets it answers by name. answer() refuses anything not listed
  // here.
  std::map<Atom, Targets> served_;
  // INCR sends waiting for the requestor's next delete.
  std::vector<Transfer> transfers_;
  bool managing_ = false;
  Targets saved_;

  std::mutex gate_mu_;
  std::condition_variable gate_;
  std::set<std::string> asked_;  // guarded by gate_mu_
  bool open_ = false;            // guarded by gate_mu_
  bool stopping_ = false;        // guarded by gate_mu_
};

// Data that shows where a byte went missing or came twice.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Target names in the order the content lists them, which is what the snapshot tests compare.
std::vector<std::string> targets_of(const SelectionContent& content) {
  std::vector<std::string> out;
  for (const auto& item : content.items) out.push_back(item.target);
  return out;
}

TEST(ClipboardOwner, AnswersMultipleTargetByTargetAndMarksWhatItLacks) {
  testing::XDisplayServer server({.window_manager = false});
  Clipboard clipboard;
  ASSERT_TRUE(clipboard.own(Selection::clipboard, text_content("Grüße, 北京")));

  Client c;
  ASSERT_NE(c.d, nullptr);
  const Atom utf8 = c.atom("UTF8_STRING"), png = c.atom("image/png"), multiple = c.atom("MULTIPLE");
  const Atom p1 = c.atom("P1"), p2 = c.atom("P2"), p3 = c.atom("P3"), list = c.atom("LIST");
  // Asked: the text, a target the owner lacks, and a MULTIPLE nested in the MULTIPLE.
  const std::vector<long> pairs = {static_cast<long>(utf8), static_cast<long>(p1), static_cast<long>(png),
                                   static_cast<long>(p2), static_cast<long>(multiple), static_cast<long>(p3)};
  XChangeProperty(c.d, c.w, list, c.atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));

  // A MULTIPLE is answered in the list property itself. In each pair it could not convert, the
  // property is replaced with None.
  ASSERT_EQ(c.convert(multiple, list), list);
  const auto answer = c.bytes(list);
  ASSERT_EQ(answer.size(), pairs.size() * sizeof(long));
  const long* got = reinterpret_cast<const long*>(answer.data());
  EXPECT_EQ(std::vector<long>(got, got + pairs.size()),
            (std::vector<long>{static_cast<long>(utf8), static_cast<long>(p1), static_cast<long>(png), None,
                               static_cast<long>(multiple), None}));
  Atom type = None;
  const auto text = c.bytes(p1, &type);
  EXPECT_EQ(std::string(text.begin(), text.end()), "Grüße, 北京");
  EXPECT_EQ(type, utf8);
  // P2 was never written, so reading it gives no bytes.
  EXPECT_TRUE(c.bytes(p2).empty());

  // TARGETS offers MULTIPLE, and a MULTIPLE without a property is refused.
  ASSERT_EQ(c.convert(c.atom("TARGETS"), p3), p3);
  const auto offered = c.bytes(p3);
  const long* t = reinterpret_cast<const long*>(offered.data());
  EXPECT_NE(std::find(t, t + offered.size() / sizeof(long), static_cast<long>(multiple)), t + offered.size() / sizeof(long));
  // A MULTIPLE needs the pair list in a property, so a request with None is refused.
  EXPECT_EQ(c.convert(multiple, None), static_cast<Atom>(None));
}

TEST(ClipboardOwner, ReadersAreTheRequestorsOfEachFinishedTransferOfWhatWeServeNow) {
  testing::XDisplayServer server({.window_manager = false});
  Clipboard clipboard;
  SelectionContent content = text_content("dictated");
  // 1,000 bytes past INCR_LIMIT, so this item must go through INCR.
  content.items.push_back({"image/png", "image/png", 8, pattern(Clipboard::INCR_LIMIT + 1000)});
  ASSERT_TRUE(clipboard.own(Selection::clipboard, content));

  Client a, b;
  ASSERT_EQ(text_of(a.read("CLIPBOARD", "UTF8_STRING")), "dictated");
  // TARGETS and TIMESTAMP are no reads of the content.
  ASSERT_TRUE(b.read("CLIPBOARD", "TARGETS"));
  ASSERT_NE(b.timestamp(), static_cast<Time>(CurrentTime));
  ASSERT_EQ(text_of(b.read("CLIPBOARD", "image/png")), content.items.back().data);  // through INCR
  // A MULTIPLE of two targets is two reads.
  const std::vector<long> pairs = {static_cast<long>(b.atom("STRING")), static_cast<long>(b.atom("P1")),
                                   static_cast<long>(b.atom("TEXT")), static_cast<long>(b.atom("P2"))};
  XChangeProperty(b.d, b.w, b.atom("LIST"), b.atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  ASSERT_EQ(b.convert(b.atom("MULTIPLE"), b.atom("LIST")), b.atom("LIST"));

  // Each finished transfer of content counts once, in order. That is a's text, b's INCR image and
  // b's two MULTIPLE targets, with TARGETS and TIMESTAMP left out. Window IDs are compared as
  // uint64_t.
  EXPECT_EQ(clipboard.readers(Selection::clipboard), (std::vector<uint64_t>{a.w, b.w, b.w, b.w}));
  EXPECT_TRUE(clipboard.readers(Selection::primary).empty());

  // New content: nobody has read it yet.
  ASSERT_TRUE(clipboard.own(Selection::clipboard, text_content("next")));
  // Taking new content starts a new list of readers.
  EXPECT_TRUE(clipboard.readers(Selection::clipboard).empty());
  ASSERT_EQ(text_of(b.read("CLIPBOARD", "UTF8_STRING")), "next");
  EXPECT_EQ(clipboard.readers(Selection::clipboard), std::vector<uint64_t>{b.w});
}

TEST(ClipboardSnapshot, KeepsSlowAndLargeTargetsWholeAndNamesEveryTargetItCouldNotKeep) {
  const FakeClient::Target text{.type = "UTF8_STRING", .data = "copied"};
  const FakeClient::Target html{.type = "text/html", .data = "<b>copied</b>"};
  struct Case {
    const char* name;
    FakeClient::Targets targets;
    std::vector<std::string> kept;  // in the order the owner lists them
    std::vector<std::string> dropped;
  };
  // Cases that snapshot() must survive. Keys sort with upper case first, so TARGETS lists
  // "UTF8_STRING" before "image/png" and "text/html", and `kept` follows that order.
  const std::vector<Case> cases = {
      {"an image answered after 1.5 s",
       {{"UTF8_STRING", text}, {"image/png", {.type = "image/png", .data = pattern(300'000), .delay = 1500ms}}},
       {"UTF8_STRING", "image/png"},
       {}},
      {"2 MB in INCR pieces of 32 KB, 50 ms apart",
       {{"UTF8_STRING", text},
        {"image/png", {.type = "image/png", .data = pattern(2'000'000), .chunk = 32 * 1024, .pace = 50ms}}},
       {"UTF8_STRING", "image/png"},
       {}},
      {"a refused target",
       {{"UTF8_STRING", text}, {"text/html", {.type = "text/html", .data = "<b>", .refuse = true}}},
       {"UTF8_STRING"},
       {"text/html"}},
      {"an INCR transfer that stops half-way, then a target after it",
       {{"UTF8_STRING", text},
        {"image/png", {.type = "image/png", .data = pattern(1'000'000), .chunk = 4096, .stop_after = 64 * 1024}},
        {"text/html", html}},
       {"UTF8_STRING", "text/html"},
       {"image/png"}},
  };
  testing::XDisplayServer server({.window_manager = false});
  Clipboard clipboard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh owner. Its destructor at the end of the pass stops any transfer it
    // has stalled.
    FakeClient owner;
    ASSERT_TRUE(owner.own("CLIPBOARD", c.targets));
    const SelectionContent got = clipboard.snapshot(Selection::clipboard);
    EXPECT_TRUE(got.owned);
    EXPECT_EQ(targets_of(got), c.kept);
    for (const auto& item : got.items) {
      // at() throws if the snapshot kept a target the owner never served.
      const auto& wanted = c.targets.at(item.target);
      EXPECT_EQ(item.type, wanted.type) << item.target;
      EXPECT_EQ(item.format, 8) << item.target;
      EXPECT_TRUE(item.data == wanted.data) << item.target << ": " << item.data.size() << " bytes of "
                                            << wanted.data.size();
    }
    EXPECT_EQ(got.dropped, c.dropped);
  }
}

TEST(ClipboardSnapshot, LaterRunsOnTheClipboardThreadWhichServesWhatWeOwnMeanwhile) {
  testing::XDisplayServer server({.window_manager = false});
  Clipboard clipboard;
  ASSERT_TRUE(clipboard.own(Selection::primary, text_content("ours")));
  FakeClient owner;
  const std::string image = pattern(100'000);
  ASSERT_TRUE(owner.own("CLIPBOARD", {{"UTF8_STRING", {.type = "UTF8_STRING", .data = "theirs"}},
                                      {"image/png", {.type = "image/png", .data = image, .held = true}}}));

  // The snapshot waits on a held image. Meanwhile the shell must go on answering for PRIMARY,
  // which it owns.
  auto later = clipboard.snapshot_later(Selection::clipboard);
  ASSERT_TRUE(owner.wait_asked("image/png"));
  Client reader;
  EXPECT_EQ(text_of(reader.read("PRIMARY", "UTF8_STRING")), "ours");
  // The future is not ready while the image is held.
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);

  owner.release();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  const SelectionContent got = later.get();
  EXPECT_EQ(targets_of(got), (std::vector<std::string>{"UTF8_STRING", "image/png"}));
  EXPECT_TRUE(got.items.size() == 2 && got.items[0].data == "theirs" && got.items[1].data == image);
  EXPECT_TRUE(got.dropped.empty());
}

TEST(ClipboardRestore, GivesBackOnlyWhileNoOtherClientTookTheSelectionAfterUs) {
  struct Case {
    const char* name;
    bool taken;  // another client takes the clipboard after our paste, before the restore
  };
  for (const Case& c : {Case{"nobody took it", false}, Case{"taken after our paste", true}}) {
    SCOPED_TRACE(c.name);
    testing::XDisplayServer server({.window_manager = false});
    Clipboard clipboard;
    Client reader;
    // Watching starts before the shell takes the clipboard, so the take is heard as the first
    // change.
    reader.watch("CLIPBOARD");
    ASSERT_TRUE(clipboard.own(Selection::clipboard, text_content("dictated")));
    const auto pasted = reader.changes();
    ASSERT_EQ(pasted.size(), 1u);
    // `us` is the shell's window, and `since` is the server time it recorded for the paste.
    const auto [us, since] = pasted[0];
    FakeClient other;
    std::optional<Time> copied;
    if (c.taken) {
      // The other client takes the clipboard at a server time after our paste, so the server
      // accepts the take.
      copied = other.own("CLIPBOARD", {{"UTF8_STRING", {.type = "UTF8_STRING", .data = "copied meanwhile"}}}, since);
      ASSERT_TRUE(copied);
    }

    EXPECT_EQ(clipboard.restore(Selection::clipboard, text_content("before")), !c.taken);
    EXPECT_EQ(clipboard.ours(Selection::clipboard), !c.taken);
    // Given back with the time of our paste: a take after it, heard of or not, is newer.
    const auto expected = c.taken ? std::vector<std::pair<Window, Time>>{{other.window(), *copied}}
                                  : std::vector<std::pair<Window, Time>>{{us, since}};
    EXPECT_EQ(reader.changes(), expected);
    EXPECT_EQ(text_of(reader.read("CLIPBOARD", "UTF8_STRING")), c.taken ? "copied meanwhile" : "before");
  }
}

TEST(ClipboardPutBack, WinsOverTheCopyWeAskedForButNotOverALaterOne) {
  struct Case {
    const char* name;
    bool copied_again;  // the user copies after the application's copy that we read
  };
  for (const Case& c : {Case{"after the application's copy", false}, Case{"the user copied after it", true}}) {
    SCOPED_TRACE(c.name);
    testing::XDisplayServer server({.window_manager = false});
    Clipboard clipboard;
    Client reader;
    FakeClient user, app;
    const auto text = [](const char* s) { return FakeClient::Targets{{"UTF8_STRING", {.type = "UTF8_STRING", .data = s}}}; };
    // The first copy, which snapshot() saves as the clipboard to put back.
    const auto first = user.own("CLIPBOARD", text("the user's clipboard"));
    ASSERT_TRUE(first);
    const SelectionContent before = clipboard.snapshot(Selection::clipboard);
    // The application's copy, at a time after the first one, which read_text() then reads.
    const auto copied = app.own("CLIPBOARD", text("selected"), *first);
    ASSERT_TRUE(copied);
    ASSERT_EQ(clipboard.read_text(Selection::clipboard), "selected");
    if (c.copied_again) {
      // A copy newer than the one the shell read. put_back() must leave it in place.
      ASSERT_TRUE(user.own("CLIPBOARD", text("copied later"), *copied));
    }

    clipboard.put_back(Selection::clipboard, before);
    EXPECT_EQ(clipboard.ours(Selection::clipboard), !c.copied_again);
    EXPECT_EQ(text_of(reader.read("CLIPBOARD", "UTF8_STRING")), c.copied_again ? "copied later" : "the user's clipboard");
  }
}

TEST(ClipboardHandOver, GivesWhatWeServeToTheClipboardManagerSoThatItOutlivesUs) {
  testing::XDisplayServer server({.window_manager = false});
  SelectionContent content = text_content("dictated");
  // Past INCR_LIMIT, so the manager's read of the image follows INCR.
  const std::string image = pattern(Clipboard::INCR_LIMIT + 50'000);  // served through INCR
  content.items.push_back({"image/png", "image/png", 8, image});
  // The manager outlives the shell's Clipboard, which is destroyed at the end of the block below.
  FakeClient manager;
  {
    Clipboard clipboard;
    ASSERT_TRUE(clipboard.own(Selection::clipboard, content));
    // No client owns CLIPBOARD_MANAGER yet, so the hand-over fails.
    EXPECT_FALSE(clipboard.hand_over(10)) << "without a manager";
    ASSERT_TRUE(manager.manage());
    EXPECT_TRUE(clipboard.hand_over(10));
  }
  Client reader;
  // With the shell's Clipboard gone, CLIPBOARD belongs to the manager, and what it serves is what
  // it read during save().
  EXPECT_EQ(reader.owner("CLIPBOARD"), manager.window());
  EXPECT_EQ(text_of(reader.read("CLIPBOARD", "UTF8_STRING")), "dictated");
  const auto png = reader.read("CLIPBOARD", "image/png");
  EXPECT_TRUE(png && png->data == image);
  EXPECT_EQ(png ? png->type : None, reader.atom("image/png"));
  // The manager saved one target for each item the shell served. TARGETS, TIMESTAMP and MULTIPLE
  // are skipped.
  EXPECT_EQ(manager.saved().size(), content.items.size());
}

}  // namespace
}  // namespace quibbet::shell
