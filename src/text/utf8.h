// UTF-8 helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

// The text with every byte that is not part of a well-formed UTF-8 sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, values above U+10FFFF) replaced by U+FFFD.
// Well-formed input comes back unchanged.
std::string make_valid_utf8(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace quibbet
