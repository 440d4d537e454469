/*
 * Converts text between Chinese scripts through an OpenCC converter that is built lazily, under a
 * mutex, on first use. Conversion repairs the UTF-8, hands OpenCC the runs between NUL bytes, and
 * puts the NULs back. One function-local instance, configured with s2t.json, backs to_traditional
 * and traditional_loaded.
 */
#include "text/chinese.h"

#include <opencc/Exception.hpp>
#include <opencc/SimpleConverter.hpp>

#include <stdexcept>

#include "text/utf8.h"

namespace quibbet {

ChineseConverter::ChineseConverter(std::string config) : config_(std::move(config)) {}

ChineseConverter::~ChineseConverter() = default;

const opencc::SimpleConverter& ChineseConverter::converter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!converter_) {
    try {
      converter_ = std::make_unique<opencc::SimpleConverter>(config_);
    } catch (const opencc::Exception& e) {
      // OpenCC's exceptions are not std::exceptions; callers only know the standard ones.
      throw std::runtime_error("Chinese conversion '" + config_ + "' unavailable: " + e.what());
    }
  }
  // The reference outlives the lock because converter_ is never reset once built.
  return *converter_;
}

std::string ChineseConverter::convert(std::string_view input) {
  const opencc::SimpleConverter& cc = converter();
  const std::string text = make_valid_utf8(input);
  // OpenCC stops at the first NUL; convert the pieces between NULs so that nothing is lost.
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    // For "ab\0\0c": "ab" is converted, the empty run between the NULs is skipped, both NULs are
    // appended, then "c" is converted.
    const size_t nul = text.find('\0', start);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    if (end > start) {
      try {
        out += cc.Convert(text.data() + start, end - start);
      } catch (const opencc::Exception& e) {
        throw std::runtime_error(std::string("Chinese conversion failed: ") + e.what());
      }
    }
    if (nul == std::string::npos) break;
    out += '\0';
    start = nul + 1;
  }
  return out;
}

bool ChineseConverter::loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return converter_ != nullptr;
}

namespace {

ChineseConverter& traditional() {
  // Built once, on the first call; its dictionaries still load only at the first convert.
  static ChineseConverter converter(chinese_config("s2t.json"));
  return converter;
}

}  // namespace

std::string to_traditional(std::string_view text) { return traditional().convert(text); }

bool traditional_loaded() { return traditional().loaded(); }

}  // namespace quibbet
