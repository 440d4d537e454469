#include "audio/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/recorder.h"

namespace quibbet {
namespace {

// A block of BLOCK samples alternating between +rms and -rms: its RMS is exactly `rms`.
std::vector<float> square_block(double rms) {
  std::vector<float> block(BLOCK);
  for (int i = 0; i < BLOCK; ++i) block[i] = static_cast<float>(i % 2 ? -rms : rms);
  return block;
}

struct LevelCase {
  const char* name;
  double rms;
  double level;     // the meter's value
  double reported;  // what a level event carries
};

TEST(LevelOf, DecibelScaleFromMinus55To10) {
  const LevelCase cases[] = {
      {"zeros", 0.0, 0.0, 0.0},
      {"rms 0.001 is below the floor", 0.001, 0.0, 0.0},
      {"rms 0.002", 0.002, 0.02268, 0.023},
      {"speech threshold, -48.25 dBFS", std::pow(10.0, -48.25 / 20), 0.15, 0.15},
      {"rms 0.01, -40 dBFS", 0.01, 1.0 / 3, 0.333},
      {"rms 0.1, -20 dBFS", 0.1, 7.0 / 9, 0.778},
      {"rms 0.5 is above the ceiling", 0.5, 1.0, 1.0},
      {"full scale", 1.0, 1.0, 1.0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> block = square_block(c.rms);
    const double level = level_of(block);
    EXPECT_NEAR(level, c.level, 1e-4);
    EXPECT_GE(level, 0.0);
    EXPECT_LE(level, 1.0);
    EXPECT_EQ(round_level(level), c.reported);
  }
}

TEST(LevelOf, UsesTheWholeBlockNotItsPeak) {
  // One loud sample in a silent block: the RMS is 0.5 / sqrt(512) (about -33 dBFS), not 0.5.
  std::vector<float> block(BLOCK, 0.0f);
  block[100] = 0.5f;
  EXPECT_NEAR(level_of(block), (20 * std::log10(0.5 / std::sqrt(512.0)) + 55) / 45, 1e-6);
  // Sign does not matter.
  block[100] = -0.5f;
  EXPECT_NEAR(level_of(block), (20 * std::log10(0.5 / std::sqrt(512.0)) + 55) / 45, 1e-6);
}

TEST(LevelOf, EmptyBlockIsSilent) { EXPECT_EQ(level_of({}), 0.0); }

TEST(RoundLevel, RoundsTheExactValueToThreeDecimals) {
  struct Case {
    double level;
    double reported;
  };
  // 0.0045 and 0.0055 are stored a little below the half (0.00449999..., 0.00549999...): scaling by
  // 1000 first rounds them up, the decimal rounding of the stored value does not.
  const Case cases[] = {
      {0.19954, 0.2}, {0.0, 0.0},       {1.0, 1.0},       {0.0226833, 0.023},
      {0.0005, 0.001}, {0.0045, 0.004}, {0.0055, 0.005},  {0.77777778, 0.778},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level));
    EXPECT_EQ(round_level(c.level), c.reported);
  }
}

}  // namespace
}  // namespace quibbet
