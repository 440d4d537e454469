// Linux (glibc): each arena keeps what its threads free until trimmed, and each thread gets its own.
#include <malloc.h>

#include "audio/memory_release.h"

namespace quibbet {

void return_free_memory() { malloc_trim(0); }

void share_one_allocator_arena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace quibbet
