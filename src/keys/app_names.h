// How the Linux foreground queries (X11 and sway) name an application: its process's executable and
// a bounded window title. Defined in app_names_x11.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quibbet {

// Titles are cut to this many code points.
constexpr size_t TITLE_LIMIT = 511;

// The file name of the executable that process `pid` of this machine runs, lower case (a replaced or
// removed executable keeps its name); "" when there is no such process or it can't be read.
std::string executable_of(long pid);

// Valid UTF-8 of at most TITLE_LIMIT code points (invalid bytes replaced).
std::string bounded_title(std::string_view title);

// Lower case, by Unicode's rules without a locale's exceptions.
std::string lower_case(std::string_view text);

}  // namespace quibbet
