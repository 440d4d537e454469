// Asks the Vulkan loader which devices it has, in this process (see vulkan_probe.h).
#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/vulkan_devices.h"
#include "audio/vulkan_probe.h"
#include "protocol/words.h"

namespace quibbet {

std::string vulkan_unusable_here() {
  void* loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!loader) {
    const char* why = ::dlerror();
    return std::string(protocol::gpu::NO_LOADER) + " (" + (why ? why : "libvulkan.so.1") + ")";
  }
  const auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
  const std::string unusable = vulkan_devices_unusable(get);
  ::dlclose(loader);
  return unusable;
}

}  // namespace quibbet
