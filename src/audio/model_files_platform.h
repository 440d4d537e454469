// What differs per platform in finding, writing and checking model files (hub_cache.cpp,
// model_download.cpp); one model_files_<platform>.cpp defines these. Text in and out is UTF-8 on
// every platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/hub_cache.h"

namespace quibbet {

// The value of an environment variable; empty when it is unset.
std::string environment_text(const char* name);

// The user's home folder, under which the model cache lives unless the environment says otherwise;
// empty when there is none.
std::string cache_home_folder();

// std::fopen for a path with any characters in it.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// SHA-256 and SHA-1 of a stream of bytes, fed in pieces.
class Digester {
 public:
  Digester();  // throws when the system has no such digests
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void update(const void* data, std::size_t size);
  FileDigests finish();  // once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A path from UTF-8 text, and back (std::filesystem's plain strings are the ANSI code page on Windows).
inline std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quibbet
