#include "shell/notifier.h"

#include <pthread.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quibbet::shell {

namespace {

using Clock = std::chrono::steady_clock;

// How long one notification may take to reach the service.
constexpr auto CALL_TIMEOUT = std::chrono::seconds(2);
// When the notifier stops, how long what is still queued may take in all to be sent.
constexpr auto FLUSH_TIMEOUT = std::chrono::seconds(2);

}  // namespace

struct Notifier::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;  // guarded by mu
  bool stopping = false;                                  // guarded by mu
  Clock::time_point flush_until;                          // guarded by mu; once stopping
  std::thread thread;

  void run() {
    pthread_setname_np(pthread_self(), "quibbet-notify");
    sd_bus* bus = nullptr;
    const bool connected = sd_bus_open_user(&bus) >= 0;
    bool service = connected;
    uint32_t last = 0;  // each notification replaces the one before
    for (;;) {
      std::pair<std::string, std::string> next;
      auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(CALL_TIMEOUT);
      {
        // What was queued before the stop is still sent (the last words of a shell that is going
        // away matter most), within FLUSH_TIMEOUT in all.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;
        if (stopping) {
          const auto left = std::chrono::duration_cast<std::chrono::microseconds>(flush_until - Clock::now());
          if (left.count() <= 0) break;
          timeout = std::min(timeout, left);
        }
        next = std::move(queue.front());
        queue.pop_front();
      }
      if (!service) continue;
      sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(timeout.count()));
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                       "Quibbet", last, "audio-input-microphone", next.first.c_str(),
                                       next.second.c_str(), 0, 0, static_cast<int32_t>(5000));
      if (r < 0) {
        // No notification service here: stop asking.
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) || r == -ENOTCONN || r == -ECONNRESET) {
          service = false;
        }
      } else {
        uint32_t id = 0;
        if (sd_bus_message_read(reply, "u", &id) >= 0) last = id;
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
    }
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->flush_until = Clock::now() + FLUSH_TIMEOUT;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

void Notifier::notify(const std::string& summary, const std::string& body) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= 8) return;  // a bus that hangs must not make us hoard messages
    impl_->queue.emplace_back(summary, body);
  }
  impl_->cv.notify_one();
}

}  // namespace quibbet::shell
