#include "audio/compute_stop.h"

// Here whisper.cpp's calls into ggml cannot be reached from the program (DLL imports, a static
// build): a stop takes effect where whisper.cpp looks at its abort callback.
namespace quibbet {

ComputeStop::ComputeStop(const std::atomic<bool>*) {}
ComputeStop::~ComputeStop() = default;

bool compute_stops_inside() { return false; }

}  // namespace quibbet
