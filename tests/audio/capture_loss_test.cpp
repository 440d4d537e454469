/*
 * Checks how many audio blocks a recording lost, first through blocks_lost over a table of
 * tallies, stop times and latencies, then through a CaptureCounter fed arrivals the way the audio
 * callback would feed it. A tally holds the blocks delivered, the blocks the audio layer flagged
 * and the first block's arrival time. The expected counts match the larger of the flagged count
 * and the gap the clock shows.
 */
#include "audio/capture_loss.h"

#include <gtest/gtest.h>

#include "audio/recorder.h"

namespace quibbet {
namespace {

// Turns block counts into clock seconds for the stop times and latencies below.
constexpr double B = static_cast<double>(BLOCK) / RATE;  // seconds per block

TEST(CaptureLoss, CountsBlocksTheAudioLayerLostByItsFlagsOrByTheClock) {
  struct Row {
    const char* name;
    std::size_t delivered, flagged;
    double ran_blocks;  // from the first block's arrival to the stop, in block times
    double latency;     // seconds
    std::size_t lost;
  };
  const Row rows[] = {
      {"every block came", 100, 0, 99.5, 0.0, 0},
      {"stopped before the first block", 0, 0, 500.5, 0.0, 0},
      {"the last blocks still on their way at the stop", 100, 0, 103.5, 1.5 * B, 0},
      {"two blocks of arrival jitter", 98, 0, 99.5, 0.0, 0},
      {"three blocks missing", 97, 0, 99.5, 0.0, 3},
      {"a gap of thirty blocks", 70, 0, 99.5, 0.0, 30},
      {"a gap beyond the latency", 70, 0, 103.5, 2.5 * B, 31},
      {"a long stall at the end, no block after it", 100, 0, 199.5, 0.0, 100},
      {"flagged, the count whole", 100, 2, 99.5, 0.0, 2},
      {"flags and clock see the same gap", 70, 1, 99.5, 0.0, 30},
      {"flags see more than the clock", 99, 5, 99.5, 0.0, 5},
      {"a stop clocked before the first block's arrival", 1, 0, -3.0, 0.0, 0},
  };
  for (const Row& r : rows) {
    // Each tally starts at 1000 s and stops ran_blocks block times later. With 97 delivered over
    // 99.5 block times, about 100 blocks were due, so 3 are lost, while 98 falls inside the two
    // blocks of jitter the rows allow.
    const CaptureTally tally{r.delivered, r.flagged, 1000.0};
    EXPECT_EQ(blocks_lost(tally, 1000.0 + r.ran_blocks * B, r.latency), r.lost) << r.name;
  }
}

TEST(CaptureLoss, TheCallbacksTallyShowsAGapInArrivals) {
  CaptureCounter counter;
  counter.block(5.0, false);  // the previous recording's
  // reset drops the earlier recording's block, so first_at becomes the first arrival below, 20 +
  // B, not 5.
  counter.reset();
  // Blocks 0-39 arrive on time, 40-59 never come, 60-99 arrive on time; the last one flagged.
  for (int i = 0; i < 100; ++i)
    if (i < 40 || i >= 60) counter.block(20.0 + (i + 1) * B, i == 99);
  const CaptureTally tally = counter.take();
  EXPECT_EQ(tally.blocks, 80u);
  EXPECT_EQ(tally.flagged, 1u);
  EXPECT_DOUBLE_EQ(tally.first_at, 20.0 + B);
  // Stopping 99.5 block times after the first arrival means about 100 blocks were due. Only 80
  // came, so the clock sees 20 lost, more than the one flagged block.
  EXPECT_EQ(blocks_lost(tally, 20.0 + 100.5 * B, 0.0), 20u);
}

}  // namespace
}  // namespace quibbet
