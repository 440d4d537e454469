/*
 * Names foreground applications for the Linux queries: executables are read from /proc/<pid>/exe
 * and lower-cased with ICU's root locale, and titles are made valid UTF-8 and cut by code points.
 */
#include <limits.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "keys/app_names.h"
#include "text/utf8.h"

namespace quibbet {

std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string bounded_title(std::string_view title) {
  const std::string valid = make_valid_utf8(title);
  size_t count = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    // Only lead bytes are counted, so the cut falls on a character boundary: a limit of 2 on "aéb"
    // returns "aé".
    if (!is_continuation_byte(valid[i]) && count++ == TITLE_LIMIT) return valid.substr(0, i);
  }
  return valid;
}

std::string executable_of(long pid) {
  if (pid <= 0 || pid > INT_MAX) return "";
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  // A link that fills the buffer may be truncated, so it counts as unreadable.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return "";
  std::string_view path(target, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since the process started.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
    path.remove_suffix(deleted.size());
  }
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return lower_case(make_valid_utf8(path));
}

}  // namespace quibbet
