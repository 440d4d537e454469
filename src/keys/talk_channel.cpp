/*
 * Turns `quibbet talk` request lines into TalkRequest values and back, and works out the socket
 * path in XDG_RUNTIME_DIR from an Environment lookup, reporting through `why` when there is none.
 */
#include "keys/talk_channel.h"

namespace quibbet {

namespace {

// sockaddr_un's sun_path holds 108 bytes on Linux, the terminating NUL among them.
constexpr size_t MAX_SOCKET_PATH = 107;

}  // namespace

std::optional<TalkRequest> parse_talk_request(std::string_view line) {
  // Only exact words match: the caller must strip the line's end, since "tap\n" or " tap" give
  // none.
  if (line == "tap") return TalkRequest::tap;
  if (line == "command") return TalkRequest::command;
  return std::nullopt;
}

std::string talk_request_line(TalkRequest request) {
  // Any request other than command writes "tap\n".
  return request == TalkRequest::command ? "command\n" : "tap\n";
}

std::optional<std::string> talk_socket_path(const Environment& environment, std::string* why) {
  auto fail = [&](std::string message) -> std::optional<std::string> {
    if (why) *why = std::move(message);
    return std::nullopt;
  };
  const char* folder = environment("XDG_RUNTIME_DIR");
  if (!folder || !*folder)
    return fail("XDG_RUNTIME_DIR is not set: there is no folder of this user's own for it");
  if (*folder != '/') return fail("XDG_RUNTIME_DIR (" + std::string(folder) + ") is not an absolute path");
  std::string path = folder;
  // A trailing slash is not doubled: "/run/user/1000" and "/run/user/1000/" both give
  // "/run/user/1000/quibbet-talk".
  if (path.back() != '/') path += '/';
  path += "quibbet-talk";
  if (path.size() > MAX_SOCKET_PATH) return fail("the path " + path + " is too long for a Unix socket");
  return path;
}

}  // namespace quibbet
