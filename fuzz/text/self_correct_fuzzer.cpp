#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "text/self_correct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_utf8("self_correct", quibbet::self_correct(text));
  return 0;
}
