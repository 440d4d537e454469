// What a thread frees goes back to the system when asked, and every thread allocates from one arena.
#include "audio/memory_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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

// The allocator's arenas (malloc_info's "heap" entries) once a thread other than the first has allocated.
int arenas_after_another_thread_allocates() {
  std::thread other([] {
    void* block = std::malloc(1000);
    std::memset(block, 1, 1000);
    std::free(block);
  });
  other.join();
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int arenas = 0;
  for (size_t at = 0; (at = info.find("<heap nr=", at)) != std::string::npos; ++at) ++arenas;
  return arenas;
}

TEST(MemoryRelease, EveryThreadAllocatesFromTheOneArena) {
  // Each case in a fresh process (the death test runs the test program again), since arenas that
  // other threads of this one made stay for its life. Without the call glibc gives the second thread
  // an arena of its own: the control row shows that the count can tell.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(arenas_after_another_thread_allocates()), ::testing::ExitedWithCode(2), "")
      << "without the call";
  EXPECT_EXIT(
      {
        share_one_allocator_arena();
        std::exit(arenas_after_another_thread_allocates());
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quibbet
