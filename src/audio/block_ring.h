// A fixed-size single-producer single-consumer queue of audio blocks. Internal to quibbet_audio.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quibbet {

// The producer (an audio callback) never allocates, locks or waits: push copies the samples into a
// preallocated slot or, when every slot is taken, refuses the block. One thread pushes, one thread
// reads; reset only while neither does.
class BlockRing {
 public:
  BlockRing(std::size_t slots, std::size_t block_size)
      : slots_(slots), block_size_(block_size), samples_(slots * block_size), counts_(slots) {}

  // Producer. Copies up to block_size samples (all zeros when `samples` is null); false when full.
  bool push(const float* samples, std::size_t count) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == slots_) return false;
    const std::size_t slot = head % slots_;
    count = std::min(count, block_size_);
    float* dst = samples_.data() + slot * block_size_;
    if (samples)
      std::copy_n(samples, count, dst);
    else
      std::fill_n(dst, count, 0.0f);
    counts_[slot] = static_cast<std::uint32_t>(count);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer. Hands the oldest block to `use` and then frees its slot; false when there is none.
  template <class Use>
  bool consume(Use&& use) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    const std::size_t slot = tail % slots_;
    use(std::span<const float>(samples_.data() + slot * block_size_, counts_[slot]));
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  void reset() {
    head_.store(0);
    tail_.store(0);
  }

 private:
  const std::size_t slots_;
  const std::size_t block_size_;
  std::vector<float> samples_;
  std::vector<std::uint32_t> counts_;
  std::atomic<std::size_t> head_{0};  // blocks pushed so far; written by the producer
  std::atomic<std::size_t> tail_{0};  // blocks popped so far; written by the consumer
};

}  // namespace quibbet
