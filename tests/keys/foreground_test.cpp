// Which talk keys get the menu mask.
#include "keys/foreground.h"

#include <gtest/gtest.h>

#include "keys/platform.h"

namespace quibbet {
namespace {

TEST(MenuMask, AltAndWindowsKeysAreMaskedExceptOnTheMac) {
  const std::pair<const char*, bool> rows[] = {
      {"alt", true},         {"right alt", true}, {"left windows", true}, {"right windows", true},
      {"right ctrl", false}, {"ctrl", false},     {"shift", false},       {"p", false},
      {"esc", false},        {"", false},
  };
  for (const auto& [key, masked] : rows) {
    // Only alt and Windows keys expect the mask, and never on macOS; the empty name is never
    // masked.
    EXPECT_EQ(opens_menu(key), masked && !MAC) << "'" << key << "'";
  }
}

}  // namespace
}  // namespace quibbet
