#include "keys/platform.h"

namespace quibbet {

// External linkage comes from the declaration in the header.
const bool MAC = true;

}  // namespace quibbet
