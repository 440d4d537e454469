// When the shell starts its engine again after the engine ended on its own, and when it gives up.
//
// An end counts towards giving up when it came before the engine was ready or soon after its start
// (it will most likely end again); an engine that ran a while before it ended starts a fresh count.
// After MAX_IN_A_ROW ends that count, the shell gives up. Each start waits a little longer than the
// one before, so a failing engine cannot keep the machine busy.
#pragma once

#include <optional>

namespace quibbet::shell {

class RestartPolicy {
 public:
  static constexpr int MAX_IN_A_ROW = 3;
  // An engine that ended this long after its start (and was ready) ran well.
  static constexpr double STEADY_SECONDS = 60.0;
  // The wait before the first start again; each further start in a row waits twice as long.
  static constexpr double FIRST_DELAY = 0.5;

  void started(double now) {
    started_at_ = now;
    ready_ = false;
  }
  void ready() { ready_ = true; }

  // The engine ended at `now`: how long to wait before starting it again, or none to give up.
  std::optional<double> ended(double now) {
    const bool early = !ready_ || now - started_at_ < STEADY_SECONDS;
    in_a_row_ = early ? in_a_row_ + 1 : 1;
    if (in_a_row_ >= MAX_IN_A_ROW) return std::nullopt;
    double delay = FIRST_DELAY;
    for (int i = 1; i < in_a_row_; ++i) delay *= 2;
    return delay;
  }
  // Ends that counted, in a row, up to the last one.
  int in_a_row() const { return in_a_row_; }

 private:
  double started_at_ = 0;
  bool ready_ = false;
  int in_a_row_ = 0;
};

}  // namespace quibbet::shell
