// Here the system's allocator gives free pages back by itself.
#include "audio/memory_release.h"

namespace quibbet {

void return_free_memory() {}

}  // namespace quibbet
