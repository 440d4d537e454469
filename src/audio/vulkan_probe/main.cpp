// quibbet-vulkan-probe: prints one line, why ggml's Vulkan back-end would find no device here, or an
// empty line when it would find one. The engine runs it before loading that back-end.
#include <cstdio>

#include "audio/vulkan_probe.h"

int main() {
  std::printf("%s\n", quibbet::vulkan_unusable_here().c_str());
  return 0;
}
