// The text functions are shared by the job worker, the main thread's warm-up and command-mode
// rewrites: several threads at once must get the same answers as one thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/chinese.h"
#include "text/finish.h"
#include "text/words.h"

namespace quibbet {
namespace {

TEST(TextThreads, ConcurrentCallsGiveTheSameAnswers) {
  const Rules rules = parse_words({"teh -> the", "brb => be right back", "北京 -> Beijing"}).rules;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"um teh report, sorry, I mean teh memo, brb", "en"},
      {"我们明天去北京，不对，去上海。", "zh"},
      {"Order two pizzas, no, three.", "en"},
      {"北京。", "yue"},
  };
  std::vector<std::string> expected;
  for (const auto& [raw, language] : inputs) expected.push_back(finish_text(raw, language, rules, "traditional"));

  // A converter that nobody has used yet, made by whichever thread gets there first.
  ChineseConverter fresh("s2t.json");
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      if (fresh.convert("汉语") != "漢語") mismatches.fetch_add(1);
      for (int round = 0; round < 50; ++round) {
        const size_t i = static_cast<size_t>(t + round) % inputs.size();
        if (finish_text(inputs[i].first, inputs[i].second, rules, "traditional") != expected[i]) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quibbet
