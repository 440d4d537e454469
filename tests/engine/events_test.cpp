/*
 * Tests event_line, which writes one JSON event as a single line in a fixed format, and
 * EventWriter, which passes each event to its sink as one whole line. The table pins several
 * rules. Members keep the order they were inserted in, and non-ASCII text is written as itself
 * while control characters are escaped. Doubles always carry a point or exponent while integers
 * carry none, non-finite numbers become null, and invalid UTF-8 is repaired.
 */
#include "engine/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace quibbet {
namespace {

struct LineCase {
  const char* name;
  Json value;
  const char* line;
};

// Inserts the members in the listed order, which is the order each expected line shows.
Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

TEST(EventLine, Table) {
  const LineCase cases[] = {
      {"members in order with type first",
       obj({{"type", "status"}, {"state", "ready"}, {"detail", "cpu"}, {"hotkey", "right ctrl"}}),
       R"({"type": "status", "state": "ready", "detail": "cpu", "hotkey": "right ctrl"})"},
      {"chinese written as itself", obj({{"type", "text"}, {"text", "測試，你好"}}),
       R"({"type": "text", "text": "測試，你好"})"},
      {"quote and backslash", obj({{"type", "text"}, {"text", "say \"hi\" \\ bye"}}),
       R"({"type": "text", "text": "say \"hi\" \\ bye"})"},
      {"control characters", obj({{"type", "text"}, {"text", std::string("a\nb\tc\rd\x01" "e\x1f", 10)}}),
       R"({"type": "text", "text": "a\nb\tc\rd\u0001e\u001f"})"},
      {"null member present", obj({{"type", "status"}, {"state", "recording"}, {"detail", nullptr}}),
       R"({"type": "status", "state": "recording", "detail": null})"},
      {"whole double keeps a point", obj({{"type", "text"}, {"seconds", 2.0}}),
       R"({"type": "text", "seconds": 2.0})"},
      {"shortest round trip", obj({{"type", "level"}, {"v", 0.1 + 0.2}}),
       R"({"type": "level", "v": 0.30000000000000004})"},
      {"rounded level", obj({{"type", "level"}, {"v", 0.333}}), R"({"type": "level", "v": 0.333})"},
      {"small number", obj({{"type", "level"}, {"v", 1e-7}}), R"({"type": "level", "v": 1e-07})"},
      {"zero double", obj({{"type", "level"}, {"v", 0.0}}), R"({"type": "level", "v": 0.0})"},
      {"integer stays integer", obj({{"type", "text"}, {"seconds", 0}, {"ms", 1234}}),
       R"({"type": "text", "seconds": 0, "ms": 1234})"},
      {"large integers",
       obj({{"type", "x"}, {"a", int64_t{9007199254740993}}, {"b", uint64_t{18446744073709551615u}}}),
       R"({"type": "x", "a": 9007199254740993, "b": 18446744073709551615})"},
      {"nested arrays",
       obj({{"type", "mics"}, {"list", Json::array({"a", Json::array({1, 2.5, Json::array()})})}}),
       R"({"type": "mics", "list": ["a", [1, 2.5, []]]})"},
      {"empty list and booleans", obj({{"type", "ai"}, {"ready", false}, {"list", Json::array()}}),
       R"({"type": "ai", "ready": false, "list": []})"},
      {"invalid utf-8 repaired", obj({{"type", "text"}, {"text", std::string("a\xff" "b")}}),
       "{\"type\": \"text\", \"text\": \"a\xEF\xBF\xBD" "b\"}"},
      {"non-finite number is null", obj({{"type", "level"}, {"v", std::numeric_limits<double>::quiet_NaN()}}),
       R"({"type": "level", "v": null})"},
  };
  // The comparison is of exact strings, so the space after each ':' and ',' is part of the format.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_line(c.value), c.line);
  }
}

// Each double must read back through stod to the same value and contain a '.' or 'e', so even a
// whole value such as 1e21 is written as a double.
TEST(EventLine, FractionsReadBackExactly) {
  for (double d : {0.25, 0.1, 2.0 / 3.0, 31.25, 1e21, 123456.789, 0.26}) {
    const std::string line = event_line(Json(d));
    EXPECT_EQ(std::stod(line), d) << line;
    EXPECT_NE(line.find_first_of(".e"), std::string::npos) << line;
  }
}

// Four threads write 200 levels each, and all 800 lines must arrive. Each must end in its only
// newline and parse on its own, so no two events share or split a line.
TEST(EventWriter, OneWholeLinePerEventFromManyThreads) {
  std::vector<std::string> got;
  std::mutex mu;
  // The sink has its own mutex because all threads push onto one vector.
  EventWriter writer([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &writer] {
      for (int i = 0; i < 200; ++i) writer.level(t + i / 1000.0);
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& l : got) {
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_EQ(Json::parse(l)["type"], "level");
  }
}

}  // namespace
}  // namespace quibbet
