// Changes to this process's environment that a test helper makes for its lifetime (the display and
// bus of a private server), put back in reverse order when the object goes away.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quibbet::testing {

class EnvironmentChange {
 public:
  EnvironmentChange() = default;
  ~EnvironmentChange() { restore(); }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

  // Sets (or, with none, removes) a variable, remembering what it was the first time it is changed.
  void set(const std::string& name, const std::optional<std::string>& value);
  // Puts every changed variable back as it was; nothing more to put back afterwards.
  void restore();

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace quibbet::testing
