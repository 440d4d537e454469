/*
 * Holds one recording at a time. begin() resets the ring and the state and starts a storing thread
 * and a reporting thread. deliver() pushes into the ring and bumps wake_, the storing thread
 * drains the ring into audio_ and queues rounded levels, and the reporting thread passes them to
 * the sink. finish() closes in that order. audio_lock_ is shared between the storing thread and
 * copy_since, and levels_lock_ between the two threads.
 */
#include "audio/block_collector.h"

#include <algorithm>
#include <utility>

#include "audio/level.h"

namespace quibbet {

BlockCollector::BlockCollector(LevelSink levels, std::size_t ring_blocks, std::size_t block_size)
    : levels_(std::move(levels)), ring_(ring_blocks, block_size) {}

BlockCollector::~BlockCollector() {
  if (running_) finish();
}

void BlockCollector::begin() {
  if (running_) return;
  // Reset before either thread exists, so nothing pushes or consumes meanwhile.
  ring_.reset();
  std::lock_guard guard(audio_lock_);
  audio_.clear();
  // Ten seconds up front: most dictations never grow the buffer.
  audio_.reserve(static_cast<std::size_t>(RATE) * 10);
  peak_ = 0.0;
  dropped_.store(0);
  closing_.store(false);
  {
    std::lock_guard guard(levels_lock_);
    pending_levels_.clear();
    stored_all_ = false;
  }
  running_ = true;
  storer_ = std::thread([this] { store_loop(); });
  reporter_ = std::thread([this] { report_loop(); });
}

bool BlockCollector::deliver(const float* samples, std::size_t frames) {
  const bool kept = ring_.push(samples, frames);
  if (!kept) dropped_.fetch_add(1, std::memory_order_relaxed);
  // Bumped after the push, so a storing thread that already read wake_ finds a new value and its
  // wait returns.
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  return kept;
}

Recording BlockCollector::finish() {
  if (!running_) return {};
  closing_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  // The storing thread is joined before stored_all_ is set, so every level it queued is already
  // pending when the reporter is told to stop.
  storer_.join();
  {
    std::lock_guard guard(levels_lock_);
    stored_all_ = true;
  }
  levels_ready_.notify_one();
  reporter_.join();
  running_ = false;
  std::lock_guard guard(audio_lock_);
  return Recording{std::move(audio_), peak_, dropped_.load()};
}

std::size_t BlockCollector::copy_since(std::size_t from, std::vector<float>& out) {
  std::lock_guard guard(audio_lock_);
  // Returns how many samples were appended; 0 when from is at or past the end.
  if (from >= audio_.size()) return 0;
  out.insert(out.end(), audio_.begin() + static_cast<std::ptrdiff_t>(from), audio_.end());
  return audio_.size() - from;
}

void BlockCollector::store_loop() {
  std::vector<double> batch;
  auto drain = [&] {
    batch.clear();
    while (ring_.consume([&](std::span<const float> block) {
      {
        std::lock_guard guard(audio_lock_);
        audio_.insert(audio_.end(), block.begin(), block.end());
      }
      const double v = level_of(block);
      peak_ = std::max(peak_, v);
      batch.push_back(round_level(v));
    })) {
    }
    if (batch.empty()) return;
    {
      std::lock_guard guard(levels_lock_);
      pending_levels_.insert(pending_levels_.end(), batch.begin(), batch.end());
    }
    levels_ready_.notify_one();
  };
  for (;;) {
    // Read before draining: a deliver() during the drain changes wake_, so wait(seen) returns at
    // once instead of sleeping beside a filled ring.
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    drain();
    if (closing_.load(std::memory_order_acquire)) {
      // finish() is called only after the producer's last deliver(), so this drain sees every block.
      drain();
      return;
    }
    wake_.wait(seen, std::memory_order_acquire);
  }
}

void BlockCollector::report_loop() {
  std::deque<double> batch;
  for (;;) {
    bool last = false;
    {
      std::unique_lock guard(levels_lock_);
      levels_ready_.wait(guard, [&] { return !pending_levels_.empty() || stored_all_; });
      // Swapped under the lock and handed to the sink outside it, so a slow sink never holds
      // levels_lock_ against the storing thread.
      batch.swap(pending_levels_);
      last = stored_all_;
    }
    if (levels_)
      for (double v : batch) levels_(v);
    batch.clear();
    if (last) {
      // stored_all_ was set after the storing thread ended, so nothing more can arrive; levels
      // queued together with it were in this batch.
      return;
    }
  }
}

}  // namespace quibbet
