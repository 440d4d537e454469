// The speech model that the first settings file names: one this machine can run while a person waits.
#pragma once

#include <string>

namespace quibbet::shell {

struct MachineFacts {
  bool gpu = false;      // a GPU that the recogniser can use
  unsigned threads = 1;  // hardware threads for the CPU back-end
};

// What this machine has: an NVIDIA device node, or a render node of a GPU driver that Vulkan serves.
MachineFacts this_machine();

// "large-v3-turbo" with a GPU; on the CPU, the largest measured model whose transcription of 5 s of
// speech should take about a second or less with this many threads (scaled from figures measured on
// a 2-core machine, see the README), else "tiny".
std::string first_model(const MachineFacts& machine);

}  // namespace quibbet::shell
