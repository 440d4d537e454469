// The memory benchmark's baseline: a process that holds a Whisper model and nothing else.
//
// `quibbet-bench-memory-bare MODEL AUDIO.f32` loads ggml's CPU back-end from the module beside the
// program (as the engine does), loads MODEL on the CPU, transcribes the clip once (the warm-up pass)
// and prints "ready". Then each line "run" on standard input transcribes the clip again and prints
// "done"; end of input ends the process. Its resident memory is read from outside while it waits.
// It links whisper.cpp alone, so that no library of the benchmark itself counts in its figure.
#include <ggml-backend.h>
#include <whisper.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dictation_params.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL AUDIO.f32\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path cpu = fs::read_symlink("/proc/self/exe").parent_path() / "libggml-cpu.so";
  if (fs::exists(cpu)) ggml_backend_load(cpu.c_str());
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  std::vector<float> audio;
  std::ifstream in(argv[2], std::ios::binary);
  for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) audio.push_back(x);
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cp);
  if (!ctx) {
    std::fprintf(stderr, "could not load %s\n", argv[1]);
    return 1;
  }
  const whisper_full_params p = quibbet::bench::dictation_params("en");
  const auto pass = [&] { return whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) == 0; };
  if (!pass()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "run") continue;
    if (!pass()) return 1;
    std::printf("done\n");
    std::fflush(stdout);
  }
  whisper_free(ctx);
  return 0;
}
