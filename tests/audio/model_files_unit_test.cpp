// Model names, the cache folder and its layout, without any network.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/hub_cache.h"
#include "audio/model_download.h"
#include "audio/model_table.h"
#include "fakes/scoped_env.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // The folder name joins the process id with a per-process counter, so parallel test processes
  // and several folders in one test never share a folder: the second TempDir made in process 4242
  // is quibbet-models-4242-2.
  TempDir() : path_(fs::temp_directory_path() / ("quibbet-models-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
    fs::create_directories(path_);
  }
  // Removes the folder with everything written into it, including cache layouts built by
  // place_in_cache.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// Creates the parent folders first, so a file can be written where a folder does not exist yet,
// such as refs/main after it was removed; binary mode keeps the bytes exactly as given.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Names are matched exactly: a different case, the bare family "large", a file stem with its
// quantisation suffix, a path and the empty string all yield no file, while "turbo" maps to the
// same file as "large-v3-turbo".
TEST(ModelNames, MapToPublishedFiles) {
  struct Case {
    const char* name;
    const char* filename;  // nullptr: no Whisper model
    bool has_sha1;
  };
  const Case cases[] = {
      {"tiny", "ggml-tiny-q8_0.bin", false},
      {"tiny.en", "ggml-tiny.en.bin", true},
      {"medium", "ggml-medium-q8_0.bin", false},
      {"large-v1", "ggml-large-v1.bin", true},
      {"large-v2", "ggml-large-v2-q8_0.bin", false},
      {"large-v3", "ggml-large-v3.bin", true},
      {"large-v3-turbo", "ggml-large-v3-turbo-q8_0.bin", false},
      {"turbo", "ggml-large-v3-turbo-q8_0.bin", false},
      {"Tiny", nullptr, false},
      {"large", nullptr, false},
      {"tiny-q8_0", nullptr, false},
      {"../tiny", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = whisper_model_file(c.name);
    if (!c.filename) {
      EXPECT_FALSE(file.has_value());
      continue;
    }
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->repo, "ggerganov/whisper.cpp");
    EXPECT_EQ(file->filename, c.filename);
    // Only some files carry a SHA-1, and when they do it must be 40 characters, the length of a
    // hex SHA-1.
    EXPECT_EQ(!file->sha1.empty(), c.has_sha1);
    if (c.has_sha1) {
      EXPECT_EQ(file->sha1.size(), 40u);
    }
  }
}

TEST(ModelCache, FolderComesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> hub_cache, hf_home, xdg, home;
    std::string expected;
  };
  // Each case drops the first variable of the previous one, so the expected folders trace the
  // precedence HF_HUB_CACHE, HF_HOME plus hub, XDG_CACHE_HOME plus huggingface/hub, then HOME plus
  // .cache/huggingface/hub.
  const Case cases[] = {
      {"HF_HUB_CACHE first", "/a/hub", "/b", "/c", "/h", "/a/hub"},
      {"then HF_HOME/hub", std::nullopt, "/b", "/c", "/h", "/b/hub"},
      {"then XDG_CACHE_HOME", std::nullopt, std::nullopt, "/c", "/h", "/c/huggingface/hub"},
      {"then the home folder", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.cache/huggingface/hub"},
      {"empty counts as unset", "", "", "", "/h", "/h/.cache/huggingface/hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    env.set("HF_HUB_CACHE", c.hub_cache);
    env.set("HF_HOME", c.hf_home);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(hub_cache_dir(), fs::path(c.expected));
  }
}

TEST(ModelCache, EndpointFromTheEnvironment) {
  testing::ScopedEnv env;
  env.set("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
  env.set("HF_ENDPOINT", "http://127.0.0.1:9/mirror//");
  EXPECT_EQ(hub_endpoint(), "http://127.0.0.1:9/mirror");
}

// Each case builds a fresh cache in its own TempDir, then alters refs/main or the blob, so a
// lookup succeeds only when refs/main names the commit the file was placed under and the blob
// behind the snapshot still exists.
TEST(ModelCache, FindsOnlyWhatRefsMainPointsAt) {
  // The commit is shaped like a 40-character hash and the blob name like a 64-character one; the
  // ref to "other" has the right shape but names no snapshot.
  const std::string commit(40, 'a'), other(40, 'b');
  const std::string sha(64, 'c');
  const ModelFile file = *whisper_model_file("tiny");
  struct Case {
    const char* name;
    std::optional<std::string> ref;  // content of refs/main
    bool blob;
    bool found;
  };
  const Case cases[] = {
      {"placed file", commit, true, true},
      {"ref with newline", commit + "\n", true, true},
      {"no ref", std::nullopt, true, false},
      {"ref to another commit", other, true, false},
      {"ref that is a path", "../../../etc", true, false},
      {"dangling link", commit, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    const fs::path blob = cache.path() / "incoming";
    write(blob, "model bytes");
    const fs::path placed = place_in_cache(cache.path(), file, commit, sha, blob);
    const fs::path repo = cache.path() / "models--ggerganov--whisper.cpp";
    EXPECT_EQ(placed, repo / "snapshots" / commit / "ggml-tiny-q8_0.bin");
    EXPECT_FALSE(fs::exists(blob)) << "the blob is moved, not copied";
    if (c.ref)
      write(repo / "refs" / "main", *c.ref);
    else
      fs::remove(repo / "refs" / "main");
    // Deleting the blob leaves the snapshot entry in place but dangling, which must count as not
    // cached.
    if (!c.blob) fs::remove(repo / "blobs" / sha);
    const auto found = find_in_cache(cache.path(), file);
    EXPECT_EQ(found.has_value(), c.found);
    if (found && c.found) {
      std::ifstream in(*found);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "model bytes");
    }
  }
}

// The commit and blob names become path parts, so each must look like a hash: the first commit is
// "../../outside/" plus 33 characters, and the blob name is "../" plus 61 characters, 64 in all,
// so the right length alone is not enough.
TEST(ModelCache, PlacingRefusesNamesThatAreNoHashes) {
  TempDir cache;
  const fs::path blob = cache.path() / "incoming";
  write(blob, "x");
  const ModelFile file = vad_model_file();
  EXPECT_THROW(place_in_cache(cache.path(), file, "../../outside/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(64, 'c'), blob),
               std::invalid_argument);
  EXPECT_THROW(place_in_cache(cache.path(), file, std::string(40, 'a'), "../" + std::string(61, 'c'), blob),
               std::invalid_argument);
  // A refused placement leaves the incoming blob where it was.
  EXPECT_TRUE(fs::exists(blob));
}

TEST(ModelSetting, NamesPathsAndMistakes) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("HF_HUB_CACHE", (dir.path() / "cache").string());
  env.set("HF_ENDPOINT", "http://127.0.0.1:1");  // nothing listens: a download would fail at once
  const fs::path file = dir.path() / "my-model.bin";
  write(file, "ggml");
  const fs::path plain = dir.path() / "model";
  write(plain, "ggml");

  // A setting naming an existing file is used as given, with or without a .bin extension.
  EXPECT_EQ(resolve_whisper_model(file.string(), nullptr), file);
  EXPECT_EQ(resolve_whisper_model(plain.string(), nullptr), plain);

  struct Case {
    const char* name;
    std::string setting;
    const char* message_part;
  };
  const Case cases[] = {
      {"unknown name", "huge", "unknown Whisper model 'huge'"},
      {"missing file", (dir.path() / "nope.bin").string(), "no such file"},
      {"folder", dir.path().string(), "not a file"},
      {"name not cached, no hub", "tiny", "cannot reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      resolve_whisper_model(c.setting, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// A name already in the cache resolves without contacting the unreachable endpoint.
TEST(ModelSetting, CachedNameNeedsNoNetwork) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("HF_HUB_CACHE", dir.path().string());
  env.set("HF_ENDPOINT", "http://127.0.0.1:1");
  const fs::path blob = dir.path() / "incoming";
  write(blob, "ggml");
  const fs::path placed = place_in_cache(dir.path(), *whisper_model_file("turbo"), std::string(40, 'e'), std::string(64, 'f'), blob);
  // "turbo" and "large-v3-turbo" share one published file, so the file placed for "turbo" answers
  // both names.
  EXPECT_EQ(resolve_whisper_model("large-v3-turbo", nullptr), placed);
  EXPECT_EQ(resolve_whisper_model("turbo", nullptr), placed);
}

}  // namespace
}  // namespace quibbet
