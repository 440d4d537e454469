// How long keys take through the X11 backend, on a private Xvfb, against the time of one X round
// trip measured in the same run (the least any key path can take).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keys/foreground.h"
#include "keys/keyboard.h"
#include "keys/x11_display.h"
#include "x11/x11_harness.h"

using namespace quibbet;
using namespace quibbet::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Each key path is sampled 20 times, and the X round trip 100 times (ROUNDS * 5), so each baseline
// is a median of many samples.
constexpr int ROUNDS = 20;

// Sorts its own copy and takes the upper middle element: with 20 samples that is index 10, the
// 11th smallest. It needs at least one sample.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The time of the hook's next key-down, set on the delivery thread.
class Stamp {
 public:
  // Only the first key-down after a reset is stamped, so a repeat or later press cannot move the
  // time. Waiters are woken after the lock is released.
  void hit() {
    {
      std::lock_guard lock(mutex_);
      if (!when_) when_ = Clock::now();
    }
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    when_.reset();
  }
  // Returns empty if no key-down came within DEFAULT_WAIT; the callers then exit with 1.
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, DEFAULT_WAIT, [&] { return when_.has_value(); });
    return when_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> when_;
};

double since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void report(const char* what, double ms, double baseline) {
  std::printf("%-48s %9.3f ms  %8.1fx round trip\n", what, ms, ms / baseline);
}

}  // namespace

int main() {
  XDisplayServer server;
  auto display = x11::open_display();
  if (!display) return 1;

  std::vector<double> round_trips;
  // XSync sends a request and waits for its reply, so each sample is one full round trip to the
  // server.
  for (int i = 0; i < ROUNDS * 5; ++i) {
    auto start = Clock::now();
    XSync(display.get(), False);
    round_trips.push_back(since(start, Clock::now()));
  }
  double baseline = median_ms(round_trips);

  Stamp stamp;
  auto keyboard = Keyboard::Default();
  // The hook runs on the delivery thread, and only key-downs stamp, so the key-ups sent between
  // rounds are not timed.
  keyboard->hook([&](const KeyEvent& event) {
    if (event.down) stamp.hit();
  });
  unsigned code = keycode("Control_R");
  std::string key = xdotool_key(code);

  std::vector<double> by_xdotool, xdotool_runs, by_xtest;
  for (int i = 0; i < ROUNDS; ++i) {
    // The stamp is cleared before the clock starts, so a press left over from the previous round
    // cannot end this one.
    stamp.reset();
    auto start = Clock::now();
    xdotool({"keydown", key});
    auto ran = Clock::now();
    auto heard = stamp.wait();
    if (!heard) return 1;
    by_xdotool.push_back(since(start, *heard));
    xdotool_runs.push_back(since(start, ran));
    // The key is released each round, so the next keydown is a fresh press.
    xdotool({"keyup", key});
  }
  for (int i = 0; i < ROUNDS; ++i) {
    stamp.reset();
    auto start = Clock::now();
    XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    // Xlib buffers requests; without the flush the fake key could wait in the buffer and the time
    // would not be the server's.
    XFlush(display.get());
    auto heard = stamp.wait();
    if (!heard) return 1;
    by_xtest.push_back(since(start, *heard));
    XTestFakeKeyEvent(display.get(), code, False, CurrentTime);
    XFlush(display.get());
  }

  std::vector<double> sends, send_seen;
  {
    KeyListener listener;
    for (int i = 0; i < ROUNDS; ++i) {
      listener.clear();
      auto start = Clock::now();
      keyboard->send("ctrl+v");
      sends.push_back(since(start, Clock::now()));
      // Two keys heard are taken as Ctrl and V. The wait for four keys lets the releases arrive
      // before the next round clears the listener; its result is not checked.
      if (!listener.wait_for([](const auto& keys) { return keys.size() >= 2; })) return 1;
      send_seen.push_back(since(start, Clock::now()));
      listener.wait_for([](const auto& keys) { return keys.size() >= 4; });
    }
  }

  TestWindow window("bench");
  // A focused window is there before foreground_app is timed.
  window.wait_active();
  std::vector<double> foregrounds, masks;
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    foreground_app();
    foregrounds.push_back(since(start, Clock::now()));
    start = Clock::now();
    mask_menu();
    masks.push_back(since(start, Clock::now()));
  }

  std::printf("medians of %d, Xvfb, X round trip (XSync) = %.3f ms\n", ROUNDS, baseline);
  report("xdotool keydown started -> hook callback", median_ms(by_xdotool), baseline);
  report("  (xdotool run, start to exit)", median_ms(xdotool_runs), baseline);
  report("XTest key sent + flushed -> hook callback", median_ms(by_xtest), baseline);
  report("send(\"ctrl+v\") call", median_ms(sends), baseline);
  report("send(\"ctrl+v\") start -> listener heard Ctrl, V", median_ms(send_seen), baseline);
  report("foreground_app()", median_ms(foregrounds), baseline);
  report("mask_menu()", median_ms(masks), baseline);
  // Each figure is also given as a multiple of the round trip: for example, 0.6 ms against a 0.2
  // ms baseline prints 3.0x.
  return 0;
}
