/*
 * Keeps the value each variable had before its first change, with an absent one kept as none. On
 * an unset X, set("X","a") then set("X","b") followed by restore leaves X unset again.
 */
#include "process/environment.h"

#include <algorithm>
#include <cstdlib>

namespace quibbet::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

void EnvironmentChange::set(const std::string& name, const std::optional<std::string>& value) {
  if (std::none_of(saved_.begin(), saved_.end(), [&](const Saved& saved) { return saved.name == name; })) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  }
  put(name, value);
}

void EnvironmentChange::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->name, it->value);
  // Clearing makes the destructor's restore after an explicit one do nothing.
  saved_.clear();
}

}  // namespace quibbet::testing
