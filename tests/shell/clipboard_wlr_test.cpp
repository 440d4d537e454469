// The shell's Wayland clipboard (data control) against another data control client of the tests'
// own (quibbet-test-wlclip) on a private headless sway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/engine_process.h"
#include "process/child.h"
#include "shell/clipboard_wlr.h"
#include "sway/sway_harness.h"
#include "x11/x11_harness.h"

namespace quibbet::shell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::SwayServer;
using testing::wait_until;
using namespace std::chrono_literals;

std::string wlclip_program() { return testing::build_dir() + "/quibbet-test-wlclip"; }

// The clipboard's bytes of one type as another client reads them; none when it has no such type.
std::optional<std::string> read_type(const std::string& type) {
  try {
    return testing::child::run({wlclip_program(), "get", type});
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

SelectionContent content_of(std::vector<std::pair<std::string, std::string>> types) {
  SelectionContent content;
  content.owned = true;
  for (auto& [type, bytes] : types) content.items.push_back({type, type, 8, bytes});
  return content;
}

class WlrClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwayServer::unavailable()) GTEST_SKIP() << "sway cannot run here: " << *why;
    sway_ = std::make_unique<SwayServer>();
    dir_ = sway_->runtime_dir();
  }

  // Another client owns the clipboard with these types until it is taken from it.
  std::unique_ptr<ChildProcess> other_owner(const std::vector<std::pair<std::string, std::string>>& types) {
    std::vector<std::string> argv = {wlclip_program(), "set"};
    for (const auto& [type, bytes] : types) {
      const fs::path file = fs::path(dir_) / ("owner-" + std::to_string(++files_));
      std::ofstream(file, std::ios::binary) << bytes;
      argv.insert(argv.end(), {type, file.string()});
    }
    auto owner = std::make_unique<ChildProcess>(argv);
    if (!owner->wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) {
      ADD_FAILURE() << "the other client did not take the clipboard: " << owner->err();
    }
    return owner;
  }

  std::unique_ptr<SwayServer> sway_;
  std::string dir_;
  int files_ = 0;
};

TEST_F(WlrClipboardTest, ServesEveryTypeByteForByteAndNamesEachReaderByItsProcess) {
  std::mt19937 random(3);
  std::string image("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 200 * 1024; ++i) image += static_cast<char>(random());
  const SelectionContent served = content_of({{"text/plain;charset=utf-8", "Grüße aus 北京\n"}, {"image/png", image}});
  WlrClipboard clipboard;
  ASSERT_TRUE(clipboard.own(Selection::clipboard, served));
  EXPECT_TRUE(clipboard.ours(Selection::clipboard));
  const SelectionContent again = clipboard.snapshot(Selection::clipboard);
  EXPECT_TRUE(again.owned);
  EXPECT_EQ(again.items, served.items) << "what we serve comes back as it is";

  ChildProcess reader({wlclip_program(), "get", "text/plain;charset=utf-8"});
  ASSERT_EQ(reader.wait_exit(10), 0) << reader.err();
  EXPECT_EQ(reader.lines(), std::vector<std::string>{"Grüße aus 北京"});
  ASSERT_TRUE(wait_until([&] { return !clipboard.readers(Selection::clipboard).empty(); }));
  EXPECT_EQ(clipboard.readers(Selection::clipboard), std::vector<uint64_t>{static_cast<uint64_t>(reader.pid())});
  EXPECT_EQ(read_type("image/png"), image);  // larger than a pipe: written as the reader takes it
  EXPECT_TRUE(wait_until([&] { return clipboard.readers(Selection::clipboard).size() == 2; }));
  EXPECT_EQ(clipboard.taken(Selection::clipboard), 0u);
}

TEST_F(WlrClipboardTest, RestoreGivesTheClipboardBackOnlyWhileNobodyElseTookIt) {
  WlrClipboard clipboard;
  const auto types = std::vector<std::pair<std::string, std::string>>{{"text/plain;charset=utf-8", "before"},
                                                                        {"text/html", "<i>before</i>"}};
  auto before_owner = other_owner(types);
  ASSERT_TRUE(wait_until([&] { return clipboard.taken(Selection::clipboard) == 1; }));
  const SelectionContent before = clipboard.snapshot(Selection::clipboard);
  EXPECT_TRUE(before.owned);
  EXPECT_EQ(before.items, content_of(types).items) << "every type read from the other client";
  EXPECT_TRUE(before.dropped.empty());

  const SelectionContent dictation = content_of({{"text/plain;charset=utf-8", "dictated"}});
  ASSERT_TRUE(clipboard.own(Selection::clipboard, dictation));
  EXPECT_EQ(read_type("text/plain;charset=utf-8"), "dictated");
  EXPECT_TRUE(clipboard.restore(Selection::clipboard, before));
  EXPECT_EQ(read_type("text/html"), "<i>before</i>");
  EXPECT_EQ(read_type("text/plain;charset=utf-8"), "before");

  // Someone copies while the dictation is out: their copy stays.
  ASSERT_TRUE(clipboard.own(Selection::clipboard, dictation));
  auto later_owner = other_owner({{"text/plain;charset=utf-8", "copied meanwhile"}});
  ASSERT_TRUE(wait_until([&] { return !clipboard.ours(Selection::clipboard); }));
  EXPECT_EQ(clipboard.taken(Selection::clipboard), 2u);
  EXPECT_FALSE(clipboard.restore(Selection::clipboard, before));
  EXPECT_EQ(read_type("text/plain;charset=utf-8"), "copied meanwhile");
  EXPECT_EQ(read_type("text/html"), std::nullopt);
}

// Command mode: the application's copy is read, then the person's clipboard is put back (emptied,
// when it held nothing), unless a copy was made after that read.
TEST_F(WlrClipboardTest, PutBackWinsOverTheCopyItReadButNotOverALaterOne) {
  const SelectionContent person = content_of({{"text/plain;charset=utf-8", "the person's clipboard"}});
  const struct {
    const char* name;
    SelectionContent previous;
    bool later_copy;
    std::optional<std::string> after;
  } cases[] = {
      {"the person's clipboard back", person, false, "the person's clipboard"},
      {"a later copy stays", person, true, "copied after"},
      {"an empty clipboard stays empty", SelectionContent{}, false, std::nullopt},
  };
  WlrClipboard clipboard;
  // The owners live to the end: one that ends while it still owns the clipboard empties it, which
  // would count as one more taking in the next case.
  std::vector<std::unique_ptr<ChildProcess>> owners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t taken = clipboard.taken(Selection::clipboard);
    owners.push_back(other_owner({{"text/plain;charset=utf-8", "the selected words"}}));
    ASSERT_TRUE(wait_until([&] { return clipboard.taken(Selection::clipboard) == taken + 1; }));
    EXPECT_EQ(clipboard.read_text(Selection::clipboard), "the selected words");
    if (c.later_copy) {
      owners.push_back(other_owner({{"text/plain;charset=utf-8", "copied after"}}));
      ASSERT_TRUE(wait_until([&] { return clipboard.taken(Selection::clipboard) == taken + 2; }));
    }
    clipboard.put_back(Selection::clipboard, c.previous);
    EXPECT_EQ(read_type("text/plain;charset=utf-8"), c.after);
  }
}

}  // namespace
}  // namespace quibbet::shell
