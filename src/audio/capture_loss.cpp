/*
 * Estimates the blocks lost before the recorder, taking the larger of the flagged count and the
 * clock's shortfall.
 */
#include "audio/capture_loss.h"

#include <algorithm>
#include <cmath>

#include "audio/recorder.h"

namespace quibbet {

std::size_t blocks_lost(const CaptureTally& tally, double stopped_at, double latency) {
  if (tally.blocks == 0) return tally.flagged;
  constexpr double BLOCK_SECONDS = static_cast<double>(BLOCK) / RATE;
  const double elapsed = std::max(0.0, stopped_at - tally.first_at);
  const auto captured = static_cast<std::size_t>(std::floor(elapsed / BLOCK_SECONDS)) + 1;
  const auto in_flight = static_cast<std::size_t>(std::ceil(std::max(0.0, latency) / BLOCK_SECONDS));
  std::size_t by_clock = 0;
  // E.g. 101 captured, 90 received, 3 in flight: 101 > 95, so 8 are lost.
  if (captured > tally.blocks + in_flight + CAPTURE_JITTER_BLOCKS) by_clock = captured - tally.blocks - in_flight;
  return std::max(by_clock, tally.flagged);
}

}  // namespace quibbet
