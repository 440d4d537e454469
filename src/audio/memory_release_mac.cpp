// Here the system's allocator gives free pages back by itself.
#include "audio/memory_release.h"

namespace quibbet {

void return_free_memory() {}

void share_one_allocator_arena() {}

}  // namespace quibbet
