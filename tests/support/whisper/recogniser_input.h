#pragma once
// What the recogniser tests feed a model and read back, shared by the Whisper, Parakeet and GPU tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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

// Writes `bytes` to `path` and expects `load` to refuse that file with "the model file PATH " followed
// by `problem`. A problem that ends in "*" gives only the start of the message, which must go on with
// a byte count of at most `most` (the length the file should have: never more than the whole file).
inline void expect_refused(const std::filesystem::path& path, const std::string& bytes,
                           const std::function<void(const std::filesystem::path&)>& load, const std::string& problem,
                           uint64_t most) {
  { std::ofstream(path, std::ios::binary) << bytes; }
  std::string message;
  try {
    load(path);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string prefix = "the model file " + path.string() + " ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  const std::string rest = message.substr(prefix.size());
  if (!problem.empty() && problem.back() == '*') {
    const std::string start = problem.substr(0, problem.size() - 1);
    ASSERT_EQ(rest.substr(0, start.size()), start) << rest;
    EXPECT_LE(std::stoull(rest.substr(start.size())), most) << rest;
  } else {
    EXPECT_EQ(rest, problem);
  }
}

}  // namespace quibbet::testing
