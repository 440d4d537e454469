// The application a dictation is meant for, as the foreground query names it.
#pragma once

#include <string>

namespace quibbet {

struct AppIdentity {
  std::string exe;    // executable name, lower case, "" when unknown
  std::string title;  // window title, "" when unknown
  bool operator==(const AppIdentity&) const = default;
};

}  // namespace quibbet
