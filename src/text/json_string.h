// JSON string literals written byte for byte as our exact formats need them (the event line, the chat
// request body); nlohmann/json parses and holds values, but its dump spells strings its own way.
#pragma once

#include <string>
#include <string_view>

namespace quibbet {

// How characters beyond ASCII are spelled.
enum class NonAscii {
  Keep,    // as their UTF-8 bytes
  Escape,  // as \uXXXX (lower-case hex), a surrogate pair above U+FFFF: the whole literal is ASCII
};

// Appends `text` to `out` as one JSON string literal with its quotes: quote and backslash escaped,
// \n \r \t \b \f by name, the other C0 controls as \u00XX, DEL as itself. Bytes that are not valid
// UTF-8 come out as U+FFFD. Pure; any thread.
void write_json_string(std::string& out, std::string_view text, NonAscii non_ascii);

}  // namespace quibbet
