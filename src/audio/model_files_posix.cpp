// Linux and macOS: the environment and paths are bytes (digests: digests_x11.cpp, digests_mac.cpp).
#include <cstdlib>

#include "audio/model_files_platform.h"

namespace quibbet {

std::string environment_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string cache_home_folder() { return environment_text("HOME"); }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace quibbet
