// Whether ggml's Vulkan back-end would find a device to use: asked of the Vulkan loader directly.
#pragma once

#include <string>

namespace quibbet {

// Why ggml's Vulkan back-end would find no device ("no Vulkan loader (...)", "no Vulkan driver",
// "Vulkan found no GPU device" when there are only CPU-type devices such as Mesa's software driver,
// which ggml leaves out unless named), or empty when there is one. Loads the loader and every Vulkan
// driver of the system into this process; on Linux some of them (LLVM, brought by Mesa's software
// driver) stay there for good, so the engine runs it in a child process, quibbet-vulkan-probe, which
// prints the answer as one line. On Windows (vulkan-1.dll) the engine asks it itself.
std::string vulkan_unusable_here();

}  // namespace quibbet
