// Asks the Vulkan loader which devices it has, in this process (see vulkan_probe.h).
#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/vulkan_probe.h"

namespace quibbet {

std::string vulkan_unusable_here() {
  void* loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!loader) {
    const char* why = ::dlerror();
    return std::string("no Vulkan loader (") + (why ? why : "libvulkan.so.1") + ")";
  }
  std::string unusable;
  const auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
  const auto create =
      get ? reinterpret_cast<PFN_vkCreateInstance>(get(nullptr, "vkCreateInstance")) : nullptr;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_2;  // what ggml asks for
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  const VkResult started = create ? create(&info, nullptr, &instance) : VK_ERROR_INITIALIZATION_FAILED;
  if (started == VK_ERROR_INCOMPATIBLE_DRIVER) {
    unusable = "no Vulkan driver";
  } else if (started != VK_SUCCESS) {
    unusable = "Vulkan did not start (error " + std::to_string(started) + ")";
  } else {
    const auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get(instance, "vkDestroyInstance"));
    const auto devices =
        reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get(instance, "vkEnumeratePhysicalDevices"));
    const auto properties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get(instance, "vkGetPhysicalDeviceProperties"));
    uint32_t count = 0;
    std::vector<VkPhysicalDevice> found;
    if (devices(instance, &count, nullptr) == VK_SUCCESS) {
      found.resize(count);
      if (devices(instance, &count, found.data()) < 0) count = 0;
      found.resize(count);
    }
    // ggml leaves out CPU-type devices (software drivers such as Mesa's lavapipe) unless named.
    unusable = found.empty() ? "no Vulkan driver" : "Vulkan found no GPU device";
    for (VkPhysicalDevice device : found) {
      VkPhysicalDeviceProperties p{};
      properties(device, &p);
      if (p.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) unusable.clear();
    }
    destroy(instance, nullptr);
  }
  ::dlclose(loader);
  return unusable;
}

}  // namespace quibbet
