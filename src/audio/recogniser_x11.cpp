// Linux: NVIDIA libraries come from the system's loader path, so there is nothing to add.
#include <cctype>

#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"

namespace quibbet {

void add_cuda_dlls() {}

std::string gpu_device_text(std::string_view backend) {
  std::string text(backend);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;  // "cuda" for NVIDIA; other back-ends (e.g. "vulkan") by their own name
}

bool report_gpu_fallback() { return true; }

bool gpu_first_pass() { return false; }

}  // namespace quibbet
