// What every text fuzzer checks besides "no crash, no hang": the answer is valid UTF-8.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"

inline void check_utf8(std::string_view what, std::string_view text) {
  if (!quibbet::is_valid_utf8(text)) {
    std::fprintf(stderr, "%.*s gave invalid UTF-8\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}
