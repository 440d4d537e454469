#include "audio/level.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quibbet {

double level_of(std::span<const float> block) {
  if (block.empty()) return 0.0;
  double sum = 0.0;
  for (float s : block) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  const double db = 20.0 * std::log10(rms + 1e-9);
  return std::clamp((db + 55.0) / 45.0, 0.0, 1.0);
}

double round_level(double level) {
  // to_chars rounds the exact binary value correctly (and ignores the locale); scaling by 1000 and
  // calling round() would add an error of its own first and can land on the wrong side of a half.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, level, std::chars_format::fixed, 3);
  double rounded = 0.0;
  std::from_chars(buf, written.ptr, rounded);
  return rounded;
}

}  // namespace quibbet
