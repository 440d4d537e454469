// Simplified-to-Traditional Chinese conversion (OpenCC).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace opencc {
class SimpleConverter;
}

namespace quibbet {

// One OpenCC converter, made on first use from its configuration (a file name that OpenCC finds
// itself, such as "s2t.json", or a path) and kept for the life of the object. When the
// configuration cannot be loaded, `convert` throws std::runtime_error naming it, nothing is kept,
// and the next call tries again. Thread-safe.
class ChineseConverter {
 public:
  explicit ChineseConverter(std::string config);
  ~ChineseConverter();
  ChineseConverter(const ChineseConverter&) = delete;
  ChineseConverter& operator=(const ChineseConverter&) = delete;

  // The converted text. Invalid UTF-8 is repaired first; NUL characters are kept.
  std::string convert(std::string_view text);
  // Whether the configuration and its dictionaries are loaded (by a convert call).
  bool loaded();

 private:
  const opencc::SimpleConverter& converter();

  const std::string config_;
  std::mutex mutex_;
  std::unique_ptr<opencc::SimpleConverter> converter_;  // guarded by mutex_; never replaced once set
};

// Where OpenCC's configuration NAME (such as "s2t.json") is on this platform: the name itself where
// OpenCC finds its installed data, else a path beside the program. UTF-8.
std::string chinese_config(std::string_view name);

// The text with Simplified characters replaced by their Traditional forms (OpenCC "s2t"), through
// one converter made on first use. Throws std::runtime_error when OpenCC's data is missing.
std::string to_traditional(std::string_view text);
// Whether to_traditional's converter has loaded its dictionaries (some 9 MB), which nothing but a
// conversion does.
bool traditional_loaded();

}  // namespace quibbet
