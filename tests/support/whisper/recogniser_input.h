#pragma once
// What the recogniser tests feed a model and read back, shared by the Whisper, Parakeet and GPU tests.
#include <cstdint>
#include <string>
#include <vector>

#include "audio/recogniser.h"

namespace quibbet::testing {

// Noise at speech level (16 kHz), the same for the same seed, so nothing but the models decides what
// is heard.
inline std::vector<float> noise(double seconds, uint32_t seed = 12345) {
  std::vector<float> v(static_cast<size_t>(seconds * 16000));
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = 0.1f * (static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  return v;
}

// The segments' text as the engine joins it: in order, with nothing between.
inline std::string joined(const Transcription& t) {
  std::string s;
  for (const auto& seg : t.segments) s += seg.text;
  return s;
}

}  // namespace quibbet::testing
