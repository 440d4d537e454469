// Linux and macOS: OpenCC finds its configurations in the data folder it was installed with.
#include "text/chinese.h"

namespace quibbet {

std::string chinese_config(std::string_view name) { return std::string(name); }

}  // namespace quibbet
