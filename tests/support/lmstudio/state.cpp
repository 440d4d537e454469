#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quibbet::testing {

using nlohmann::json;

json read_json_file(const std::string& path, json fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  json value = json::parse(in, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? fallback : value;
}

void write_json_file(const std::string& path, const json& value) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump(2);
  }
  std::filesystem::rename(tmp, path);
}

StateLock::StateLock(const std::string& dir) {
  fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // If the lock file cannot be opened, no lock is taken and the caller goes on unlocked.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quibbet::testing
