// Loudness of one block of samples, as the level meter shows it.
#pragma once

#include <span>

namespace quibbet {

// The level of a block from 0.0 to 1.0: linear in decibels of the block's RMS, −55 dBFS or less
// reads 0 and −10 dBFS or more reads 1. An empty block reads 0. Pure; any thread.
double level_of(std::span<const float> block);

// A level as the `level` event reports it: rounded to three decimal places, the decimal rounding
// of the exact binary value (0.19954 → 0.2, 0.0226 → 0.023). Pure; any thread.
double round_level(double level);

}  // namespace quibbet
