// An event writer that keeps the engine's event lines instead of writing them to standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/events.h"
#include "fakes/pause.h"

namespace quibbet::testing {

class EventCapture {
 public:
  EventWriter writer{[this](const std::string& line) {
    bool held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held = !hold_line_.empty() && line == hold_line_ + "\n";
    }
    if (held) hold.point();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }};

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& l : lines()) out.push_back(Json::parse(l));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // Waits until some captured event satisfies `pred`; false at the deadline.
  bool wait_for(const std::function<bool(const Json&)>& pred, double seconds = 10.0) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& l : lines_)
        if (pred(Json::parse(l))) return true;
      return false;
    });
  }
  // Holds the next thread that emits exactly this line (without its line break) before the line is
  // captured, inside the engine's event writer; see Pause.
  void hold_at(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_line_ = line;
    }
    hold.arm();
  }
  Pause hold;

  // Waits until at least n lines were captured.
  bool wait_count(size_t n, double seconds = 10.0) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string hold_line_;  // guarded by mu_
};

}  // namespace quibbet::testing
