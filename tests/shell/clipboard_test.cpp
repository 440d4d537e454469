// The shell's selection owner against a plain Xlib client on a private X display.
#include <gtest/gtest.h>  // before Xlib, whose None macro would break it

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/clipboard.h"
#include "x11/x11_harness.h"

namespace quibbet::shell {
namespace {

using namespace std::chrono_literals;

struct Client {
  Display* d = XOpenDisplay(nullptr);
  Window w = d ? XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0) : None;
  ~Client() {
    if (d) XCloseDisplay(d);
  }
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  // Asks the CLIPBOARD owner for `target` into `property`; the property the owner answered with.
  Atom convert(Atom target, Atom property) {
    XConvertSelection(d, atom("CLIPBOARD"), target, property, w, CurrentTime);
    XFlush(d);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      XEvent e;
      if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) return e.xselection.property;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no SelectionNotify";
    return None;
  }

  std::vector<unsigned char> bytes(Atom property, Atom* type = nullptr) {
    Atom t = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* raw = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &t, &format, &n, &after, &raw) ==
            Success && raw) {
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      out.assign(raw, raw + n * unit);
      XFree(raw);
    }
    if (type) *type = t;
    return out;
  }
};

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
  EXPECT_TRUE(c.bytes(p2).empty());

  // TARGETS offers MULTIPLE, and a MULTIPLE without a property is refused.
  ASSERT_EQ(c.convert(c.atom("TARGETS"), p3), p3);
  const auto offered = c.bytes(p3);
  const long* t = reinterpret_cast<const long*>(offered.data());
  EXPECT_NE(std::find(t, t + offered.size() / sizeof(long), static_cast<long>(multiple)), t + offered.size() / sizeof(long));
  EXPECT_EQ(c.convert(multiple, None), static_cast<Atom>(None));
}

}  // namespace
}  // namespace quibbet::shell
