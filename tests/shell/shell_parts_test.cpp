#include <gtest/gtest.h>

#include "shell/clipboard.h"
#include "shell/model_choice.h"

namespace quibbet::shell {
namespace {

TEST(ModelChoice, GpuTakesTheLargeModelAndTheCpuTheLargestThatKeepsUp) {
  EXPECT_EQ(first_model({true, 2}), "large-v3-turbo");
  const std::string on_two = first_model({false, 2});
  const std::string on_one = first_model({false, 1});
  const std::string on_sixteen = first_model({false, 16});
  const auto rank = [](const std::string& m) { return m == "tiny" ? 0 : m == "base" ? 1 : m == "small" ? 2 : -1; };
  EXPECT_GE(rank(on_one), 0);
  EXPECT_LE(rank(on_one), rank(on_two));
  EXPECT_LE(rank(on_two), rank(on_sixteen));
}

TEST(TextContent, ServesUtf8EverywhereAndLatin1OnlyWhenItFits) {
  const auto targets = [](const SelectionContent& c) {
    std::vector<std::string> t;
    for (const auto& item : c.items) t.push_back(item.target + "=" + item.data);
    return t;
  };
  EXPECT_EQ(targets(text_content("caf\u00e9")),
            (std::vector<std::string>{"UTF8_STRING=caf\u00e9", "text/plain;charset=utf-8=caf\u00e9", "TEXT=caf\u00e9",
                                      "STRING=caf\xe9"}));
  EXPECT_EQ(targets(text_content("\u6e2c\u8a66")).size(), 3u);  // no STRING: not Latin-1
}

}  // namespace
}  // namespace quibbet::shell
