// Linux (glibc): each thread's arena keeps what it frees until trimmed.
#include <malloc.h>

#include "audio/memory_release.h"

namespace quibbet {

void return_free_memory() { malloc_trim(0); }

}  // namespace quibbet
