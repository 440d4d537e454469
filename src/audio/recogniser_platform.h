// What differs per platform in loading the recogniser; one recogniser_<platform>.cpp defines these
// (together with add_cuda_dlls).
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

// The device text reported for a ggml GPU back-end ("CUDA", "Metal", "Vulkan", ...).
std::string gpu_device_text(std::string_view backend);

// Whether a GPU failure is reported before the model loads on the CPU instead.
bool report_gpu_fallback();

// Whether loading on the GPU includes a first pass there, whose failure falls back to the CPU.
bool gpu_first_pass();

}  // namespace quibbet
