// Collects the blocks of one recording off the audio callback. Internal to quibbet_audio.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/block_ring.h"
#include "audio/recorder.h"

namespace quibbet {

// The audio callback only copies each block into a ring (deliver). A storing thread appends the
// blocks to the recording in order and measures their levels and the peak; a reporting thread hands
// the levels to the sink. Keeping the two apart means a sink that blocks (stdout not read) delays
// levels but never stalls the storing, so the ring does not fill and no audio is lost.
//
// Life of one recording: begin() on the controlling thread, deliver() from one producer thread,
// finish() on the controlling thread once the producer has stopped for good.
class BlockCollector {
 public:
  // ring_blocks: how many blocks may wait for the storing thread (a few seconds of audio is plenty:
  // that thread only copies and measures).
  BlockCollector(LevelSink levels, std::size_t ring_blocks, std::size_t block_size);
  ~BlockCollector();  // finishes a recording still running
  BlockCollector(const BlockCollector&) = delete;
  BlockCollector& operator=(const BlockCollector&) = delete;

  // Empties the collector and starts its threads.
  void begin();

  // Producer (the audio callback): copies the block into the ring and wakes the storing thread.
  // Never blocks, locks or allocates. False when the ring is full and the block was dropped; the
  // recording counts it.
  bool deliver(const float* samples, std::size_t frames);

  // After the last deliver(): waits until every delivered block is stored and its level reported,
  // stops the threads and hands over the recording (moved, not copied). Empty when not begun.
  Recording finish();

  // Any thread while a recording runs: appends the stored samples from `from` on to `out`.
  std::size_t copy_since(std::size_t from, std::vector<float>& out);

 private:
  void store_loop();
  void report_loop();

  LevelSink levels_;
  BlockRing ring_;
  bool running_ = false;  // controlling thread only

  // Storing thread, from begin() to finish(); audio_ is also read by copy_since under audio_lock_.
  std::mutex audio_lock_;
  std::vector<float> audio_;
  double peak_ = 0.0;
  std::atomic<std::uint32_t> wake_{0};  // bumped by deliver() and finish(); the storing thread waits on it
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> dropped_{0};  // blocks refused by the full ring; written by the producer
  std::thread storer_;

  // Levels waiting for the reporting thread.
  std::mutex levels_lock_;
  std::condition_variable levels_ready_;
  std::deque<double> pending_levels_;  // guarded by levels_lock_
  bool stored_all_ = false;            // guarded by levels_lock_
  std::thread reporter_;
};

}  // namespace quibbet
