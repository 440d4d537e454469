// Audio lost before it reached the recorder. Internal to quibbet_audio.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quibbet {

// What the audio callback saw of one recording, for blocks_lost. Times are seconds on the recorder's
// own clock.
struct CaptureTally {
  std::size_t blocks = 0;   // blocks the audio layer delivered, kept or not
  std::size_t flagged = 0;  // of those, blocks whose callback said input was lost before it or made up
  double first_at = 0.0;    // when the first block arrived (meaningless without blocks)
};

// Blocks of BLOCK samples that the audio layer lost before handing them on, by two witnesses, the
// larger count winning (they may see the same loss):
//  - the flags: every block flagged by the audio layer stands for at least one block lost;
//  - the clock: from the first block's arrival to `stopped_at` the microphone captured
//    floor(elapsed / block time) + 1 blocks. Up to `latency` seconds of them may still have been on
//    their way at the stop, and block arrival jitters by a block or two (a host that hands over
//    several at once): a shortfall beyond those counts, whole, as lost.
// A recording stopped before its first block has nothing to compare.
std::size_t blocks_lost(const CaptureTally& tally, double stopped_at, double latency);

// Blocks of arrival jitter forgiven by the clock's witness.
inline constexpr std::size_t CAPTURE_JITTER_BLOCKS = 2;

// The tally kept from the audio callback: lock-free, no allocation. One producer (the callback)
// between reset() and take(); take() after the producer has stopped.
class CaptureCounter {
 public:
  void reset() {
    blocks_.store(0, std::memory_order_relaxed);
    flagged_.store(0, std::memory_order_relaxed);
    first_at_.store(0.0, std::memory_order_relaxed);
  }
  // Producer: one delivered block, `now` on the recorder's clock, `lost_before` when the audio layer
  // flagged it.
  void block(double now, bool lost_before) {
    if (blocks_.load(std::memory_order_relaxed) == 0) first_at_.store(now, std::memory_order_relaxed);
    if (lost_before) flagged_.fetch_add(1, std::memory_order_relaxed);
    blocks_.fetch_add(1, std::memory_order_release);
  }
  CaptureTally take() const {
    CaptureTally t;
    t.blocks = blocks_.load(std::memory_order_acquire);
    t.flagged = flagged_.load(std::memory_order_relaxed);
    t.first_at = first_at_.load(std::memory_order_relaxed);
    return t;
  }

 private:
  std::atomic<std::size_t> blocks_{0};
  std::atomic<std::size_t> flagged_{0};
  std::atomic<double> first_at_{0.0};
};

}  // namespace quibbet
