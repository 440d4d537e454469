/*
 * Shared across platforms: decides whether a talk key needs the menu mask.
 */
#include "keys/foreground.h"

#include "keys/platform.h"

namespace quibbet {

bool opens_menu(std::string_view key) {
  if (MAC) return false;
  // A substring match, so "right alt" and "left windows" both count.
  return key.find("alt") != std::string_view::npos || key.find("windows") != std::string_view::npos;
}

}  // namespace quibbet
