// Stopping ggml's graph computations from inside. whisper.cpp looks at its abort callback only
// between the encoder's stages and between decoder steps, so a stop asked for while the encoder
// runs (up to seconds on two cores) would wait for its whole pass; here ggml's CPU back-end sees
// the flag between two nodes of the graph.
#pragma once

#include <atomic>

namespace quibbet {

// While one lives, every scheduler computation this thread starts gives the CPU back-ends it uses
// `flag` as their abort check: a flag that turns true ends the computation after the node under
// way (ggml returns GGML_STATUS_ABORTED). A null flag, or no ComputeStop, leaves computations
// alone. Back-ends without an abort check (Vulkan) run to the end of their graph.
// Not nestable: one per thread at a time.
class ComputeStop {
 public:
  explicit ComputeStop(const std::atomic<bool>* flag);
  ~ComputeStop();
  ComputeStop(const ComputeStop&) = delete;
  ComputeStop& operator=(const ComputeStop&) = delete;
};

// Whether this build can stop a computation from inside (false where whisper.cpp is linked in
// statically or its libraries cannot be reached: there a stop waits for the end of the stage).
bool compute_stops_inside();

}  // namespace quibbet
