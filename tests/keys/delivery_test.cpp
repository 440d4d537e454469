// The hand-over from a listener thread to the engine's callback.
#include "keys/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quibbet {
namespace {

using namespace std::chrono_literals;

TEST(KeyDelivery, EventsArriveOneAtATimeInOrderAndAFailingCallbackLosesOnlyItsEvent) {
  constexpr int COUNT = 500;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;

  KeyDelivery delivery;
  // An event pushed before start is kept and delivered before any later event.
  delivery.push({"early", true});  // before start: kept, delivered first
  delivery.start([&](const KeyEvent& e) {
    // inside counts callbacks in progress. A non-zero value on entry means two deliveries
    // overlapped.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      seen.push_back(e.name.value_or("-") + (e.down ? "+" : "-"));
    }
    done.notify_all();
    inside.fetch_sub(1);
    // The callback throws for names ending in 7, after recording them. All COUNT + 2 events must
    // still arrive, so a throw loses only its own event.
    if (e.name && e.name->back() == '7') throw std::runtime_error("the callback failed");
  });
  std::thread listener([&] {
    for (int i = 0; i < COUNT; ++i) delivery.push({std::to_string(i), i % 2 == 0});
    // A nameless up event is recorded as "-" followed by "-", which is the "--" checked last.
    delivery.push({std::nullopt, false});
  });
  listener.join();

  std::unique_lock lock(mutex);
  // This waits up to ten seconds for all 502 entries: the early one, COUNT numbered ones and the
  // nameless one.
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return seen.size() == COUNT + 2; }))
      << "delivered " << seen.size() << " of " << COUNT + 2;
  EXPECT_FALSE(overlapped) << "the callback ran twice at once";
  EXPECT_EQ(seen.front(), "early+");
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_EQ(seen[i + 1], std::to_string(i) + (i % 2 == 0 ? "+" : "-")) << "event " << i;
  }
  EXPECT_EQ(seen.back(), "--");
}

}  // namespace
}  // namespace quibbet
