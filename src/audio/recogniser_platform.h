// What differs per platform in loading the recogniser; one recogniser_<platform>.cpp defines these
// (together with add_cuda_dlls).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/words.h"

namespace quibbet {

// The device text reported for a ggml GPU back-end ("CUDA", "Metal", "Vulkan", ...).
std::string gpu_device_text(std::string_view backend);

// Whether a GPU failure is reported before the model loads on the CPU instead.
bool report_gpu_fallback();

// Where ggml's back-end modules are: the folder of the running program (empty when unknown).
std::filesystem::path ggml_module_folder();

// The file name of ggml's back-end module `name` ("cpu", "vulkan", ...) on this platform.
std::string ggml_module_file(std::string_view name);

// How long the Vulkan check may take before it counts as hung: it normally answers in some 30 ms
// (a few hundred on a busy machine); a driver that hangs would otherwise hold the start-up for good.
inline constexpr double VULKAN_CHECK_SECONDS = 5.0;
// Why the Vulkan back-end is not used when the check did not answer within that time.
inline constexpr const char* VULKAN_CHECK_SILENT = protocol::gpu::CHECK_SILENT.data();

// What a wait on a GPU check watches besides the check (see watch_input_during_gpu_checks).
struct InputWatch {
  int fd = -1;                   // none: nothing is watched
  std::function<void()> closed;  // runs when `fd` has closed with nothing left to read
};
// What to hand ggml_backend_load for the module `file` (an absolute path in ggml_module_folder()) so
// that ggml loads that very file whatever letters its folder has. Called once per module, just
// before ggml loads it.
std::string ggml_module_load_name(const std::filesystem::path& file);

// Why ggml's Vulkan back-end would find no device to use here ("no Vulkan driver", ...), asked before
// that module is loaded; empty when it may find one. Loading the module for nothing would keep the
// Vulkan loader and every Vulkan driver of the system in memory (Mesa's software driver alone brings
// LLVM, tens of megabytes), so on Linux a child process asks (see vulkan_probe.h). Waits at most
// VULKAN_CHECK_SECONDS, then gives up on the check and answers VULKAN_CHECK_SILENT. While it waits,
// `input` closing ends the check and runs `input.closed` (which is expected not to return; if it
// does, the answer is VULKAN_CHECK_SILENT).
std::string vulkan_unusable(const InputWatch& input = {});

// Begins what vulkan_unusable asks where that takes a while of its own (Linux: the child process,
// some 30 ms with Mesa's software driver, which loads LLVM), so that other start-up work runs
// meanwhile; vulkan_unusable then collects the answer. Elsewhere nothing.
void start_vulkan_check();

}  // namespace quibbet
