// What the Vulkan loader finds, asked through its vkGetInstanceProcAddr: shared by the platform
// files that open the loader (vulkan_probe_x11.cpp, vulkan_probe_win.cpp). Include only where the
// Vulkan headers are, after defining VK_NO_PROTOTYPES.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/words.h"

namespace quibbet {

// Empty when the loader has a device that ggml would use, otherwise why not.
inline std::string vulkan_devices_unusable(PFN_vkGetInstanceProcAddr get) {
  std::string unusable;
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
    unusable = protocol::gpu::NO_DRIVER;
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
    unusable = found.empty() ? protocol::gpu::NO_DRIVER : protocol::gpu::NO_DEVICE;
    for (VkPhysicalDevice device : found) {
      VkPhysicalDeviceProperties p{};
      properties(device, &p);
      if (p.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) unusable.clear();
    }
    destroy(instance, nullptr);
  }
  return unusable;
}

}  // namespace quibbet
