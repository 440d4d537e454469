// macOS: the Apple GPU through ggml's Metal back-end, reported as "mlx"; a failure falls back to the
// CPU without a word.
#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"

namespace quibbet {

void add_cuda_dlls() {}

std::string gpu_device_text(std::string_view) { return "mlx"; }

bool report_gpu_fallback() { return false; }

// The Apple GPU may fail only once the model runs: a first pass there belongs to loading it.
bool gpu_first_pass() { return true; }

}  // namespace quibbet
