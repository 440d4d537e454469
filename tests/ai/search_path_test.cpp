// The program search path handed to LM Studio's tool, on both kinds of path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ai/lm_studio.h"

namespace quibbet {
namespace {

// The separator and a flag that is true only in the Windows style, under which the rows below
// accept both slashes and write results with backslashes.
constexpr PathStyle POSIX{':', false};
constexpr PathStyle WINDOWS{';', true};

// The environment's override of the AI server's address: it carries the user's dictation, so only an
// address on this machine's loopback interface is taken.
TEST(AiServerAddress, OnlyLoopbackOverridesAreTaken) {
  // Taken: http with a four-part 127.x.y.z address of parts up to 255, or [::1], and an optional
  // port. Refused: https, host names that only begin like a loopback address, user info, a path, a
  // port above 65535, a three-part address and the empty string.
  for (const char* api : {"http://127.0.0.1:1234", "http://127.0.0.1", "http://127.255.3.4:9", "http://[::1]:8080"})
    EXPECT_TRUE(is_loopback_api(api)) << api;
  for (const char* api : {"http://192.168.1.5:1234", "https://127.0.0.1:1234", "http://127.0.0.1.evil.example:1234",
                          "http://127.0.0.1@evil.example", "http://localhost.evil.example", "http://128.0.0.1",
                          "http://127.0.0.1:1234/x", "http://127.0.0.256", "http://127.0.0", "file:///etc/passwd",
                          "http://[::2]", "http://127.0.0.1:99999", ""})
    EXPECT_FALSE(is_loopback_api(api)) << api;

  const char* before = std::getenv("QUIBBET_AI_API");
  const std::string saved = before ? before : "";
  ::setenv("QUIBBET_AI_API", "http://203.0.113.7:1234", 1);
  EXPECT_EQ(LmStudioSettings::for_this_machine().api, "http://127.0.0.1:1234");
  ::setenv("QUIBBET_AI_API", "http://127.0.0.1:4321", 1);
  EXPECT_EQ(LmStudioSettings::for_this_machine().api, "http://127.0.0.1:4321");
  if (before) ::setenv("QUIBBET_AI_API", saved.c_str(), 1); else ::unsetenv("QUIBBET_AI_API");
}

// Relative paths are joined to cwd, "." and ".." are folded, and doubled and trailing separators
// are dropped. ".." above the root stays at the root, and an empty path gives cwd. On Windows a
// path keeps its own drive as written, a rooted path takes the working drive, and a UNC path keeps
// \\srv\share as its root.
TEST(AbsolutePath, ResolvesAndNormalises) {
  struct Row {
    PathStyle style;
    const char* path;
    const char* cwd;
    const char* absolute;
  };
  const Row rows[] = {
      {POSIX, "/a/./b/../c/", "/x", "/a/c"},
      {POSIX, "a//b", "/x/y", "/x/y/a/b"},
      {POSIX, "../b", "/x/y", "/x/b"},
      {POSIX, "/..", "/x", "/"},
      {POSIX, "", "/x/y", "/x/y"},
      {POSIX, "a\\b", "/x", "/x/a\\b"},  // a backslash is part of a name here
      {WINDOWS, "c:/a/b/", "C:\\x", "c:\\a\\b"},
      {WINDOWS, "..\\y", "C:\\x\\z", "C:\\x\\y"},
      {WINDOWS, "\\tools", "D:\\x", "D:\\tools"},
      {WINDOWS, "bin", "C:\\Program Files\\Q", "C:\\Program Files\\Q\\bin"},
      {WINDOWS, "\\\\srv\\share\\a\\..\\b", "C:\\x", "\\\\srv\\share\\b"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(absolute_path(row.path, row.cwd, row.style), row.absolute) << row.path << " in " << row.cwd;
}

// Entries that resolve, against cwd, to the installation folder or inside it are dropped, and
// letter case is ignored even in the POSIX style. Also dropped are folders ending in nvidia,
// cublas or cudnn, then bin, in any case and either slash. A trailing slash, lib, binaries or
// nvidia_cudnn stays, as do ".." paths that lead out and empty entries. Order is kept.
TEST(ChildSearchPath, DropsOwnFoldersAndCudaLibraries) {
  struct Row {
    const char* name;
    PathStyle style;
    const char* own;
    const char* cwd;
    const char* path;
    const char* kept;
  };
  const Row rows[] = {
      {"nothing to drop, order kept", POSIX, "/opt/quibbet", "/home/u", "/usr/bin:/bin:/usr/local/bin",
       "/usr/bin:/bin:/usr/local/bin"},
      {"inside the installation", POSIX, "/opt/quibbet", "/home/u", "/usr/bin:/opt/quibbet/lib:/bin",
       "/usr/bin:/bin"},
      {"installation itself, other letter case", POSIX, "/opt/quibbet", "/home/u", "/OPT/Quibbet:/bin", "/bin"},
      {"relative entry inside it", POSIX, "/opt/quibbet", "/opt/quibbet", "lib:/bin", "/bin"},
      {"dot segments leading out stay", POSIX, "/opt/quibbet", "/home/u", "/opt/quibbet/../other/bin",
       "/opt/quibbet/../other/bin"},
      {"empty entries stay", POSIX, "/opt/quibbet", "/home/u", "/a::/b", "/a::/b"},
      {"CUDA folders in any letter case", POSIX, "/opt/quibbet", "/home/u",
       "/x/nvidia/cudnn/bin:/usr/bin:/x/NVIDIA/cuDNN/BIN:/y/nvidia/cublas/bin", "/usr/bin"},
      {"CUDA folder written with backslashes", POSIX, "/opt/quibbet", "/home/u",
       "/usr/bin:C\\py\\nvidia\\cublas\\bin", "/usr/bin"},
      {"near misses stay", POSIX, "/opt/quibbet", "/home/u",
       "/x/nvidia/cudnn/bin/:/x/nvidia/cudnn/lib:/x/nvidia/cudnn/binaries:/x/nvidia_cudnn/bin",
       "/x/nvidia/cudnn/bin/:/x/nvidia/cudnn/lib:/x/nvidia/cudnn/binaries:/x/nvidia_cudnn/bin"},
      {"Windows: installation in other case and slashes", WINDOWS, "C:\\Program Files\\Quibbet", "C:\\Users\\u",
       "C:\\Windows;c:\\program files\\quibbet\\_internal;c:/Program Files/Quibbet;C:\\Tools",
       "C:\\Windows;C:\\Tools"},
      {"Windows: rooted entry on the working drive", WINDOWS, "C:\\Program Files\\Quibbet", "C:\\Users\\u",
       "\\Program Files\\Quibbet\\lib;D:\\Program Files\\Quibbet", "D:\\Program Files\\Quibbet"},
      {"Windows: CUDA folders", WINDOWS, "C:\\Program Files\\Quibbet", "C:\\Users\\u",
       "C:\\Users\\u\\site-packages\\nvidia\\cublas\\bin;C:\\Windows;C:/py/nvidia/cuDNN/bin", "C:\\Windows"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(child_search_path(row.path, row.own, row.cwd, row.style), row.kept) << row.name;
}

}  // namespace
}  // namespace quibbet
