// A whole file's bytes, for tests that check what a program wrote; empty when it can't be read.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quibbet::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quibbet::testing
