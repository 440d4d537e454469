// The shell's clipboard on GNOME (mutter's RemoteDesktop session) against a RemoteDesktop client of
// the tests' own on a private headless mutter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/engine_process.h"
#include "mutter/mutter_harness.h"
#include "process/child.h"
#include "shell/clipboard_gnome.h"
#include "x11/x11_harness.h"

namespace quibbet::shell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::mutter_clipboard_command;
using testing::MutterServer;
using testing::wait_until;
using namespace std::chrono_literals;

// The clipboard's bytes of one type as another client reads them; none when it has no owner.
std::optional<std::string> read_type(const std::string& type) {
  try {
    return testing::child::run(mutter_clipboard_command({"get", type}));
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

// Text, HTML and an image larger than a pipe's buffer (random bytes after PNG's signature: the
// clipboard keeps bytes, it never decodes them).
std::vector<std::pair<std::string, std::string>> three_types(unsigned seed) {
  std::mt19937 random(seed);
  std::string image("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 200 * 1024; ++i) image += static_cast<char>(random());
  return {{"text/plain;charset=utf-8", "Grüße aus 北京 " + std::to_string(seed)},
          {"text/html", "<b>Grüße</b> " + std::to_string(seed)},
          {"image/png", image}};
}

class GnomeClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MutterServer::unavailable()) GTEST_SKIP() << "mutter cannot run here: " << *why;
    mutter_ = std::make_unique<MutterServer>();
    dir_ = mutter_->runtime_dir();
  }

  // Another client owns the clipboard with these types until it is taken from it.
  std::unique_ptr<ChildProcess> other_owner(const std::vector<std::pair<std::string, std::string>>& types) {
    std::vector<std::string> args = {"set"};
    for (const auto& [type, bytes] : types) {
      const fs::path file = fs::path(dir_) / ("owner-" + std::to_string(++files_));
      std::ofstream(file, std::ios::binary) << bytes;
      args.insert(args.end(), {type, file.string()});
    }
    auto owner = std::make_unique<ChildProcess>(mutter_clipboard_command(args));
    if (!owner->wait_line([](const std::string& l) { return l == "OWNED"; }, 20)) {
      ADD_FAILURE() << "the other client did not take the clipboard: " << owner->err();
    }
    return owner;
  }

  std::unique_ptr<MutterServer> mutter_;
  std::string dir_;
  int files_ = 0;
};

TEST_F(GnomeClipboardTest, ServesEveryTypeByteForByteAndCountsEachRead) {
  const SelectionContent served = content_of(three_types(3));
  GnomeClipboard clipboard;
  ASSERT_TRUE(clipboard.own(Selection::clipboard, served));
  EXPECT_TRUE(clipboard.ours(Selection::clipboard));
  EXPECT_TRUE(clipboard.snapshot(Selection::clipboard).items == served.items)
      << "what we serve comes back as it is";
  EXPECT_EQ(testing::child::run(mutter_clipboard_command({"types"})),
            "text/plain;charset=utf-8\ntext/html\nimage/png\n");

  // Each read by another client is one more reader, never the same id twice: mutter does not say who reads.
  for (const auto& item : served.items) {
    SCOPED_TRACE(item.target);
    const size_t before = clipboard.readers(Selection::clipboard).size();
    const auto got = read_type(item.target);
    EXPECT_TRUE(got == item.data) << (got ? std::to_string(got->size()) + " bytes" : "nothing")
                                  << " instead of " << item.data.size();
    EXPECT_TRUE(wait_until([&] { return clipboard.readers(Selection::clipboard).size() > before; }, 10s));
  }
  auto ids = clipboard.readers(Selection::clipboard);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(clipboard.taken(Selection::clipboard), 0u);
}

TEST_F(GnomeClipboardTest, SnapshotsAnotherOwnersEveryTypeAndPutsItBackByteForByte) {
  const auto before = three_types(5);
  auto owner = other_owner(before);
  GnomeClipboard clipboard;
  const SelectionContent saved = clipboard.snapshot(Selection::clipboard);
  EXPECT_TRUE(saved.owned);
  EXPECT_TRUE(saved.dropped.empty()) << ::testing::PrintToString(saved.dropped);
  EXPECT_TRUE(saved.items == content_of(before).items) << saved.items.size() << " types";
  EXPECT_EQ(clipboard.read_text(Selection::clipboard), before[0].second);

  // The dictation replaces it; the other owner leaves; the old content comes back from us.
  ASSERT_TRUE(clipboard.own(Selection::clipboard, content_of({{"text/plain;charset=utf-8", "Renée"}})));
  EXPECT_TRUE(owner->wait_exit(10).has_value()) << "the other owner never lost the clipboard";
  EXPECT_EQ(read_type("text/plain;charset=utf-8"), "Renée");
  EXPECT_TRUE(clipboard.restore(Selection::clipboard, saved));
  for (const auto& [type, bytes] : before) {
    SCOPED_TRACE(type);
    const auto got = read_type(type);
    EXPECT_TRUE(got == bytes) << (got ? std::to_string(got->size()) + " bytes" : "nothing") << " instead of "
                              << bytes.size();
  }
  EXPECT_EQ(clipboard.taken(Selection::clipboard), 0u) << "our own selections are not takes";
}

// Another client copies while we serve the dictation: that is counted, we no longer own the clipboard,
// and neither restore() nor put_back() overwrites that copy.
TEST_F(GnomeClipboardTest, AClientThatTakesTheClipboardKeepsIt) {
  GnomeClipboard clipboard;
  const SelectionContent saved = clipboard.snapshot(Selection::clipboard);
  ASSERT_TRUE(clipboard.own(Selection::clipboard, content_of({{"text/plain;charset=utf-8", "dictated"}})));
  auto copier = other_owner({{"text/plain;charset=utf-8", "copied later"}});
  EXPECT_TRUE(wait_until([&] { return clipboard.taken(Selection::clipboard) == 1; }, 10s));
  EXPECT_FALSE(clipboard.ours(Selection::clipboard));
  EXPECT_FALSE(clipboard.restore(Selection::clipboard, content_of({{"text/plain;charset=utf-8", "old"}})));
  clipboard.put_back(Selection::clipboard, content_of({{"text/plain;charset=utf-8", "old"}}));
  EXPECT_EQ(read_type("text/plain;charset=utf-8"), "copied later");
  EXPECT_EQ(clipboard.snapshot(Selection::clipboard).items,
            content_of({{"text/plain;charset=utf-8", "copied later"}}).items);
  EXPECT_FALSE(saved.owned);
}

TEST_F(GnomeClipboardTest, HasNoPrimarySelection) {
  GnomeClipboard clipboard;
  EXPECT_FALSE(clipboard.own(Selection::primary, content_of({{"text/plain;charset=utf-8", "x"}})));
  EXPECT_FALSE(clipboard.ours(Selection::primary));
  EXPECT_FALSE(clipboard.snapshot(Selection::primary).owned);
}

TEST(GnomeClipboardWithoutMutter, SaysWhatIsMissing) {
  // A session bus where no mutter answers.
  char folder[] = "/tmp/quibbet-nomutter.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string address = std::string("unix:path=") + folder + "/bus";
  pid_t bus = testing::child::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address});
  testing::EnvironmentChange env;
  env.set("DBUS_SESSION_BUS_ADDRESS", address);
  ASSERT_TRUE(wait_until([&] { return fs::exists(std::string(folder) + "/bus"); }, 10s));
  try {
    GnomeClipboard clipboard;
    ADD_FAILURE() << "a clipboard without mutter";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("RemoteDesktop"), std::string::npos) << e.what();
  }
  testing::child::stop(bus);
  env.restore();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quibbet::shell
