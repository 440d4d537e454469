#include "audio/block_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "audio/block_ring.h"
#include "audio/level.h"
#include "gated_levels.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;

std::vector<float> consume_one(BlockRing& ring) {
  std::vector<float> out;
  const bool got = ring.consume([&](std::span<const float> b) { out.assign(b.begin(), b.end()); });
  EXPECT_TRUE(got);
  return out;
}

TEST(BlockRing, KeepsOrderAcrossWrapAroundAndRefusesWhenFull) {
  BlockRing ring(3, 4);
  const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {9, 10, 11, 12}, d[4] = {13, 14, 15, 16};
  EXPECT_TRUE(ring.push(a, 4));
  EXPECT_TRUE(ring.push(b, 4));
  EXPECT_TRUE(ring.push(c, 4));
  EXPECT_FALSE(ring.push(d, 4)) << "a full ring must refuse, not overwrite the oldest block";
  EXPECT_EQ(consume_one(ring), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(ring.push(d, 4));  // lands in the first slot again
  EXPECT_EQ(consume_one(ring), (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(consume_one(ring), (std::vector<float>{9, 10, 11, 12}));
  EXPECT_EQ(consume_one(ring), (std::vector<float>{13, 14, 15, 16}));
  EXPECT_FALSE(ring.consume([](std::span<const float>) { ADD_FAILURE() << "consumed from an empty ring"; }));
}

TEST(BlockRing, ShortAndMissingBlocks) {
  BlockRing ring(2, 4);
  const float a[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(ring.push(a, 2));
  EXPECT_EQ(consume_one(ring), (std::vector<float>{1, 2}));
  EXPECT_TRUE(ring.push(a, 6));  // more than a slot holds: cut to the slot
  EXPECT_EQ(consume_one(ring), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(ring.push(nullptr, 3));  // no data from the device: silence of that length
  EXPECT_EQ(consume_one(ring), (std::vector<float>{0, 0, 0}));
}

// Blocks whose samples all equal a value of their own, so order and content can be checked, and
// whose levels differ.
std::vector<std::vector<float>> numbered_blocks(int count, std::size_t size) {
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < count; ++i) blocks.emplace_back(size, 0.001f * static_cast<float>(i % 400 + 1));
  return blocks;
}

// Feeds the blocks from another thread, as the audio callback would; a refused block is offered
// again, up to a deadline. Returns whether every block went in.
bool feed(BlockCollector& collector, const std::vector<std::vector<float>>& blocks) {
  auto producer = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (const auto& b : blocks) {
      while (!collector.deliver(b.data(), b.size())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  });
  return producer.get();
}

void expect_recording_of(const Recording& rec, const std::vector<std::vector<float>>& blocks,
                         const std::vector<double>& levels) {
  std::vector<float> joined;
  double peak = 0.0;
  std::vector<double> expected_levels;
  for (const auto& b : blocks) {
    joined.insert(joined.end(), b.begin(), b.end());
    peak = std::max(peak, level_of(b));
    expected_levels.push_back(round_level(level_of(b)));
  }
  EXPECT_EQ(rec.audio, joined);
  EXPECT_EQ(rec.peak, peak);
  EXPECT_EQ(levels, expected_levels);
}

TEST(BlockCollector, StalledLevelSinkDoesNotHoldUpTheAudio) {
  // A ring of four blocks and a sink that does not return: if storing waited for the sink, the ring
  // would stay full and the producer could not hand over 300 blocks.
  testing::GatedLevels sink;
  BlockCollector collector(sink.sink(), 4, 16);
  const auto blocks = numbered_blocks(300, 16);
  collector.begin();
  sink.set_open(false);
  const bool fed = feed(collector, blocks);
  const bool reported = sink.wait_for_count(1);
  sink.set_open(true);  // before any assertion can leave: finish() waits for the sink
  ASSERT_TRUE(fed) << "blocks were refused while the level sink was stalled";
  ASSERT_TRUE(reported);
  const Recording rec = collector.finish();
  expect_recording_of(rec, blocks, sink.levels());
}

TEST(BlockCollector, BlocksRefusedByAFullRingAreCounted) {
  // A ring of one block and a burst without retries: some blocks find it full. Each refused block
  // is counted once, and every block that went in is in the recording.
  BlockCollector collector(nullptr, 1, 16);
  const auto blocks = numbered_blocks(20000, 16);
  collector.begin();
  std::size_t refused = 0;
  std::thread producer([&] {
    for (const auto& b : blocks)
      if (!collector.deliver(b.data(), b.size())) ++refused;
  });
  producer.join();
  const Recording rec = collector.finish();
  ASSERT_GT(refused, 0u) << "the burst never filled the ring";
  EXPECT_EQ(rec.dropped, refused);
  EXPECT_EQ(rec.audio.size(), (blocks.size() - refused) * 16);

  // The next recording starts with nothing lost.
  collector.begin();
  ASSERT_TRUE(collector.deliver(blocks[0].data(), 16));
  EXPECT_EQ(collector.finish().dropped, 0u);
}

TEST(BlockCollector, EveryDeliveredBlockIsInTheRecordingWhenFinishReturns) {
  // finish() right after the last delivery: nothing may still be on its way.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::GatedLevels sink;
    BlockCollector collector(sink.sink(), 8, 32);
    const auto blocks = numbered_blocks(50 + round, 32);
    collector.begin();
    ASSERT_TRUE(feed(collector, blocks));
    const Recording rec = collector.finish();
    expect_recording_of(rec, blocks, sink.levels());
  }
}

TEST(BlockCollector, TenMinutesOfBlocksStayWholeWhileReadAsTheyArrive) {
  // 9.6 million samples in 18,750 blocks of 512, through a ring of the recorder's size, while another
  // thread keeps reading what has been stored so far (as the recording's follower does).
  constexpr int blocks = 10 * 60 * RATE / BLOCK;
  std::size_t levels = 0;
  BlockCollector collector([&](double) { ++levels; }, 500, BLOCK);
  auto fill_of = [](int i) { return 0.001f * static_cast<float>(i % 400 + 1); };
  collector.begin();
  std::atomic<std::size_t> have{0};
  std::vector<float> read;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (have.load() < 9'600'000u && std::chrono::steady_clock::now() < deadline) {
      collector.copy_since(read.size(), read);
      have.store(read.size());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto producer = std::async(std::launch::async, [&] {
    std::vector<float> block(BLOCK);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < blocks; ++i) {
      std::fill(block.begin(), block.end(), fill_of(i));
      block[0] = static_cast<float>(i);  // the block's number, to find it again
      while (!collector.deliver(block.data(), block.size())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  });
  const bool produced = producer.get();
  reader.join();  // it has read everything, or given up
  ASSERT_TRUE(produced);
  const Recording rec = collector.finish();
  ASSERT_EQ(rec.audio.size(), 9'600'000u);
  EXPECT_TRUE(read == rec.audio) << "the samples read while recording differ from the recording";
  std::vector<float> after;
  EXPECT_EQ(collector.copy_since(0, after), 0u) << "nothing to read once the recording is handed over";
  EXPECT_EQ(levels, static_cast<std::size_t>(blocks));
  for (int i = 0; i < blocks; ++i) {
    ASSERT_EQ(rec.audio[static_cast<std::size_t>(i) * BLOCK], static_cast<float>(i)) << "block " << i;
    ASSERT_EQ(rec.audio[static_cast<std::size_t>(i) * BLOCK + BLOCK - 1], fill_of(i)) << "block " << i;
  }
}

TEST(BlockCollector, EachRecordingStartsEmpty) {
  testing::GatedLevels sink;
  BlockCollector collector(sink.sink(), 8, 32);

  // Finishing without beginning, or before any block: empty, peak 0, no level.
  Recording none = collector.finish();
  EXPECT_TRUE(none.audio.empty());
  collector.begin();
  Recording empty = collector.finish();
  EXPECT_TRUE(empty.audio.empty());
  EXPECT_EQ(empty.peak, 0.0);
  EXPECT_TRUE(sink.levels().empty());

  // A loud recording, then a quiet one: the second has neither the first's samples nor its peak.
  const std::vector<std::vector<float>> loud(5, std::vector<float>(32, 0.5f));
  const std::vector<std::vector<float>> quiet(3, std::vector<float>(32, 0.002f));
  collector.begin();
  ASSERT_TRUE(feed(collector, loud));
  const Recording first = collector.finish();
  EXPECT_EQ(first.peak, 1.0);
  collector.begin();
  ASSERT_TRUE(feed(collector, quiet));
  const Recording second = collector.finish();
  EXPECT_EQ(second.audio, std::vector<float>(3 * 32, 0.002f));
  EXPECT_NEAR(second.peak, 0.02268, 1e-4);
  EXPECT_EQ(sink.levels().size(), 8u);
}

}  // namespace
}  // namespace quibbet
