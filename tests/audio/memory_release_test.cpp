// What a thread frees goes back to the system when asked, not only at the top of its arena.
#include "audio/memory_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace quibbet {
namespace {

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(MemoryRelease, PagesAThreadFreedBelowALiveBlockGoBack) {
  // A transcription's scratch, as a worker thread leaves it: many small blocks (each below the size
  // the allocator maps on its own) freed, with something still alive above them in the arena.
  constexpr size_t BLOCK = 4096, COUNT = 48 * 256;  // 48 MiB
  long freed = 0, returned = 0;
  std::thread worker([&] {
    std::vector<char*> blocks;
    blocks.reserve(COUNT);
    for (size_t i = 0; i < COUNT; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(BLOCK)));
      std::memset(blocks.back(), 1, BLOCK);
    }
    char* alive = static_cast<char*>(std::malloc(64));
    std::memset(alive, 1, 64);
    for (char* b : blocks) std::free(b);
    freed = resident_kb();
    return_free_memory();
    returned = resident_kb();
    std::free(alive);
  });
  worker.join();
  EXPECT_LT(returned, freed - 32 * 1024)
      << "resident kB after the frees: " << freed << ", after returning: " << returned;
}

}  // namespace
}  // namespace quibbet
