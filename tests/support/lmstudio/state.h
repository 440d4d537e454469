// The stand-in's state folder, shared by its tool and its server (see fake_lmstudio.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quibbet::testing {

// The file's JSON, or `fallback` when it is missing or not JSON.
nlohmann::json read_json_file(const std::string& path, nlohmann::json fallback);

// Replaces the file at once (a temporary file renamed over it): a reader sees the old or the new.
void write_json_file(const std::string& path, const nlohmann::json& value);

// Holds an exclusive lock on DIR/lock while alive; taken around every read-modify-write.
class StateLock {
 public:
  explicit StateLock(const std::string& dir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quibbet::testing
