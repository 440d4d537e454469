// Linux and macOS: arguments arrive as the bytes the shell passed, and streams do not translate.
#include "engine/entry.h"

namespace quibbet {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void use_binary_standard_streams() {}

}  // namespace quibbet
