// The portable parts of `quibbet talk`: the request words and where the socket is.
#include "keys/talk_channel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quibbet {
namespace {

// Each request's line must end in a newline and, with that newline removed, parse back to the same
// request, so writing and reading a request always agree.
TEST(TalkChannelTest, RequestsAreExactWordsAndTheirLinesReadBack) {
  for (TalkRequest request : {TalkRequest::tap, TalkRequest::command}) {
    std::string line = talk_request_line(request);
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    EXPECT_EQ(parse_talk_request(line), request) << line;
  }
  // These near misses show that parsing folds no case, trims no spaces or carriage return, and
  // accepts no longer word that starts with a request.
  for (const char* not_a_request : {"", "TAP", "tap ", " tap", "tap\r", "commands", "esc"}) {
    EXPECT_EQ(parse_talk_request(not_a_request), std::nullopt) << "'" << not_a_request << "'";
  }
}

TEST(TalkChannelTest, SocketIsInTheUsersRuntimeFolderOrNowhere) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
    // The default of "" makes `find` return 0, so a case that expects a path places no demand on
    // the reason.
    const char* why_mentions = "";
  };
  // 10 + 100 = 110 characters come before "/quibbet-talk", which is more than the 108 bytes of a
  // Linux `sun_path`.
  const std::string long_folder = "/run/user/" + std::string(100, 'x');
  const Case cases[] = {
      {"the runtime folder", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/quibbet-talk"},
      {"with a slash at its end", {{"XDG_RUNTIME_DIR", "/run/user/1000/"}}, "/run/user/1000/quibbet-talk"},
      {"unset", {}, std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"empty", {{"XDG_RUNTIME_DIR", ""}}, std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"relative: it would follow the working folder",
       {{"XDG_RUNTIME_DIR", "run/user/1000"}},
       std::nullopt,
       "not an absolute path"},
      {"too long for a Unix socket", {{"XDG_RUNTIME_DIR", long_folder}}, std::nullopt, "too long"},
  };
  for (const auto& c : cases) {
    // The lookup answers only from the case's map and returns null for a name the map lacks, so
    // "unset" and "empty" reach talk_socket_path differently.
    auto lookup = [&](std::string_view name) -> const char* {
      auto it = c.environment.find(std::string(name));
      return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    std::string why;
    EXPECT_EQ(talk_socket_path(lookup, &why), c.expected) << c.what;
    EXPECT_NE(why.find(c.why_mentions), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
}  // namespace quibbet
