// macOS: the Apple GPU through ggml's Metal back-end, reported as "mlx"; a failure falls back to the
// CPU without a word.
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "audio/recogniser.h"
#include "audio/recogniser_platform.h"

namespace quibbet {

void add_cuda_dlls() {}

std::string gpu_device_text(std::string_view) { return "mlx"; }

bool report_gpu_fallback() { return false; }

std::filesystem::path ggml_module_folder() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  const auto exe = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// ggml names its modules .so on macOS too.
std::string ggml_module_file(std::string_view name) { return "libggml-" + std::string(name) + ".so"; }

// ggml passes the bytes to dlopen as they are.
std::string ggml_module_load_name(const std::filesystem::path& file) { return file.string(); }

// Left to ggml's Vulkan back-end.
std::string vulkan_unusable(const InputWatch&) { return {}; }
void start_vulkan_check() {}

}  // namespace quibbet
