// Model downloads against a loopback server that answers like the hub: the cache layout, progress,
// resuming, and refusing whatever does not verify, leaving nothing where a finished file is looked for.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/hub_cache.h"
#include "audio/model_download.h"
#include "audio/model_table.h"
#include "hub_server.h"
#include "audio/model_check.h"
#include "whisper/fake_model.h"
#include "whisper/fake_parakeet.h"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using testing::HubServer;

// The commit the fake hub announces. Downloads are filed under snapshots/<commit>, and the commit
// is written to refs/main, as the first test checks.
const std::string kCommit = "4d1a1d9f6c0b58bd3a4c7b6e7c5f1de2b8a9e0f1";

// Deterministic pseudo-random content from a linear congruential step, keeping the top byte of
// each state, so one seed always yields the same bytes.
std::string bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// file_digests works on a path, so the content goes through a temporary file named by process id
// and is removed afterwards.
std::string sha256_of(const std::string& content) {
  const fs::path p = fs::temp_directory_path() / ("quibbet-digest-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << content;
  const std::string sha = file_digests(p).sha256;
  fs::remove(p);
  return sha;
}

// Every regular file under a folder, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  // A cache that was never created counts as empty, so the checks expecting no files hold when a
  // refused download wrote nothing at all.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_symlink()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own cache folder, named by process id and test name and removed before and
// after. It also gets its own HubServer, which lives as long as the test.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = fs::temp_directory_path() / ("quibbet-hub-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(cache);
  }
  void TearDown() override { fs::remove_all(cache); }

  // The file carries the real SHA-256 of its body, so it verifies unless a test changes that
  // field.
  HubServer::File file(const std::string& body) {
    HubServer::File f;
    f.body = body;
    f.commit = kCommit;
    f.sha256 = sha256_of(body);
    return f;
  }

  fs::path cache;
  HubServer hub;
};

TEST_F(Download, NameIsFetchedIntoTheCacheLayoutWithProgress) {
  const std::string body = bytes(3 << 20, 7);
  hub.add("ggerganov/whisper.cpp", "ggml-tiny-q8_0.bin", file(body));
  ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);

  std::vector<std::string> statuses;
  // resolve_whisper_model takes the cache folder and endpoint from the HF_HUB_CACHE and
  // HF_ENDPOINT set above; "tiny" is expected to map to ggml-tiny-q8_0.bin in
  // ggerganov/whisper.cpp.
  const fs::path path = resolve_whisper_model("tiny", [&](const std::string& s) { statuses.push_back(s); });

  const fs::path repo = cache / "models--ggerganov--whisper.cpp";
  const std::string sha = sha256_of(body);
  EXPECT_EQ(path, repo / "snapshots" / kCommit / "ggml-tiny-q8_0.bin");
  EXPECT_EQ(read(path), body);
  EXPECT_TRUE(fs::is_symlink(path));
  // The snapshot link is relative, two levels up from snapshots/<commit> to blobs/<sha256>, so it
  // stays valid wherever the cache folder sits.
  EXPECT_EQ(fs::read_symlink(path), fs::path("../../blobs") / sha);
  EXPECT_EQ(read(repo / "refs" / "main"), kCommit);
  // A finished download leaves no .incomplete partial beside its blob.
  EXPECT_FALSE(fs::exists(repo / "blobs" / (sha + ".incomplete")));

  // "downloading tiny N%", N rising, at most once each, ending at 100.
  ASSERT_FALSE(statuses.empty());
  const std::regex shape("downloading tiny (\\d+)%");
  int last = -1;
  for (const auto& s : statuses) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, shape)) << s;
    const int percent = std::stoi(m[1]);
    EXPECT_GT(percent, last) << s;
    EXPECT_LE(percent, 100);
    last = percent;
  }
  EXPECT_EQ(last, 100);

  // Found in the cache from now on: no more requests.
  const size_t asked = hub.requests().size();
  // With the file in place, the second lookup answers from the cache without sending any request.
  EXPECT_EQ(resolve_whisper_model("tiny", nullptr), path);
  EXPECT_EQ(hub.requests().size(), asked);
}

TEST_F(Download, ResumesAfterTheConnectionDrops) {
  struct Case {
    const char* name;
    bool server_ignores_range;
  };
  // Each case uses a fresh cache and a fresh server, so the server's GET count starts over and the
  // first transfer is cut again.
  for (const Case& c : {Case{"server continues from the range", false}, Case{"server starts over", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    HubServer server;
    const std::string body = bytes(1 << 20, 3);
    HubServer::File f = file(body);
    // 300000 of the 1048576 bytes arrive before the hang-up.
    f.cut_first_get_after = 300000;
    f.ignore_range = c.server_ignores_range;
    server.add("ggml-org/whisper-vad", "ggml-silero-v6.2.0.bin", f);
    const ModelFile vad = vad_model_file();
    const fs::path repo = cache / "models--ggml-org--whisper-vad";
    const fs::path partial = repo / "blobs" / (*f.sha256 + ".incomplete");

    // The cut transfer throws, but its bytes stay under blobs/<sha256>.incomplete, and
    // find_in_cache still reports nothing.
    EXPECT_THROW(download_to_cache(cache, vad, server.endpoint(), nullptr), std::runtime_error);
    EXPECT_EQ(fs::file_size(partial), 300000u) << "the partial bytes wait for the next attempt";
    EXPECT_FALSE(find_in_cache(cache, vad).has_value());

    std::vector<int> percents;
    const fs::path path = download_to_cache(cache, vad, server.endpoint(), [&](int p) { percents.push_back(p); });
    EXPECT_EQ(read(path), body);
    EXPECT_EQ(find_in_cache(cache, vad), path);
    EXPECT_FALSE(fs::exists(partial));
    const auto requests = server.requests();
    // The retry asks to resume at byte 300000 in both cases. When the server ignores the range, it
    // answers 200 with the whole body, and the file must still come out whole.
    EXPECT_EQ(requests.back(), "GET /cdn/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin bytes=300000-");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    if (!c.server_ignores_range) {
      // 300000 / 1048576 is about 28.6%, so a first report of at least 28 shows the earlier bytes
      // were counted. When the server starts over, no such lower bound holds.
      EXPECT_GE(percents.front(), 28) << "progress counts the bytes from before the cut";
    }
  }
}

TEST_F(Download, WhatDoesNotVerifyLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* model;  // a Whisper model name
    bool wrong_sha256;
  };
  // tiny.en has a published SHA-1, which random bytes cannot match even with the right SHA-256.
  for (const Case& c : {Case{"announced SHA-256 differs", "tiny", true}, Case{"published SHA-1 differs", "tiny.en", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    HubServer server;
    // whisper_model_file gives an optional. The names used here are expected to be in the table,
    // so it is dereferenced directly.
    const ModelFile model = *whisper_model_file(c.model);
    HubServer::File f = file(bytes(200000, 11));
    // Announcing the digest of other content makes the fetched bytes fail the SHA-256 check.
    if (c.wrong_sha256) f.sha256 = sha256_of("something else");
    server.add(model.repo, model.filename, f);
    try {
      download_to_cache(cache, model, server.endpoint(), nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos) << e.what();
    }
    // A refused file leaves no blob, partial or link anywhere under the cache.
    EXPECT_EQ(files_under(cache), std::vector<std::string>{}) << "no blob, no partial bytes, no link";
    EXPECT_FALSE(find_in_cache(cache, model).has_value());
  }
}

TEST_F(Download, RefusesHubAnswersItCannotTrust) {
  struct Case {
    const char* name;
    std::optional<std::string> sha256;
    std::string commit;
    int head_status;
    const char* message_part;
  };
  // The hash of 64 'a's has the shape of a SHA-256, so in the last three rows only the commit or
  // the HEAD status is at fault. A short hash, or one with slashes in it, is refused as "no
  // SHA-256".
  const Case cases[] = {
      {"no SHA-256 announced", std::nullopt, kCommit, 302, "no SHA-256"},
      {"hash that is no SHA-256", "abc123", kCommit, 302, "no SHA-256"},
      {"hash with a path in it", "../../../../tmp/" + std::string(49, 'a'), kCommit, 302, "no SHA-256"},
      {"commit with a path in it", std::string(64, 'a'), "../../../../../../tmp/quibbet-escape", 302, "commit"},
      {"file not there", std::string(64, 'a'), kCommit, 404, "HTTP 404"},
      {"server error", std::string(64, 'a'), kCommit, 500, "HTTP 500"},
  };
  const ModelFile model = *whisper_model_file("base");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    HubServer server;
    HubServer::File f = file("weights");
    f.sha256 = c.sha256;
    f.commit = c.commit;
    f.head_status = c.head_status;
    server.add(model.repo, model.filename, f);
    try {
      download_to_cache(cache, model, server.endpoint(), nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // Each refusal comes from the HEAD answer, before any GET of the storage URL.
    for (const auto& r : server.requests()) EXPECT_EQ(r.rfind("GET", 0), std::string::npos) << "fetched anyway: " << r;
    EXPECT_EQ(files_under(cache), std::vector<std::string>{});
    // A commit that climbs out of the cache must not create anything under /tmp.
    EXPECT_FALSE(fs::exists("/tmp/quibbet-escape"));
  }
}

// A named model whose cached file is damaged (cut short by another tool's copy, say) is fetched
// again as if it had never been there; when that cannot be done, the message says what is wrong
// with the cached file and why it could not be fetched.
TEST_F(Download, ADamagedCachedModelIsFetchedAgain) {
  // The fake model is written beside the cache, not inside it, and removed once its bytes are
  // read, so only the served copy lands in the cache.
  const fs::path written = cache.string() + "-model.bin";
  testing::FakeWhisperModel m;
  m.scripted = false;
  testing::write_fake_whisper_model(written.string(), m);
  const std::string body = read(written);
  fs::remove(written);
  hub.add("ggerganov/whisper.cpp", "ggml-tiny-q8_0.bin", file(body));
  ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  const fs::path path = usable_whisper_model("tiny", nullptr);
  ASSERT_EQ(read(path), body);

  // canonical follows the snapshot link, so the blob itself is cut to half its size.
  const auto cut_short = [&] { fs::resize_file(fs::canonical(path), body.size() / 2); };
  cut_short();
  const size_t asked = hub.requests().size();
  EXPECT_EQ(usable_whisper_model("tiny", nullptr), path);
  EXPECT_EQ(read(path), body);
  // The damaged file is detected and fetched again at the same path.
  EXPECT_GT(hub.requests().size(), asked) << "not fetched again";

  cut_short();
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // nothing answers there
  try {
    usable_whisper_model("tiny", nullptr);
    ADD_FAILURE() << "a damaged file was given out";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    const std::string start = "the cached model file " + path.string() + " is incomplete (" +
                              std::to_string(body.size() / 2) + " of " + std::to_string(body.size()) + " bytes)";
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    EXPECT_NE(message.find(", and fetching it again failed: cannot reach"), std::string::npos) << message;
  }
  // Even when fetching fails, the damaged blob is removed, so a later lookup does not find it.
  EXPECT_FALSE(find_in_cache(cache, *whisper_model_file("tiny")).has_value()) << "the damaged file is still there";
}

// The Parakeet model by its name: fetched from ggml-org/parakeet-GGUF like the Whisper files, checked
// against the SHA-256 the hub announces (no digest is pinned for it), kept once whole and fetched
// again once cut, by the check of its own family (Whisper's would call the whole file damaged).
TEST_F(Download, ParakeetByNameIsCheckedAgainstTheHubsDigest) {
  const fs::path written = cache.string() + "-parakeet.bin";
  testing::FakeParakeetModel m;
  m.pieces = testing::sentencepiece_pieces("Hello.");
  testing::write_fake_parakeet_model(written.string(), m);
  const std::string body = read(written);
  fs::remove(written);
  const ModelFile model = *speech_model_file("parakeet-tdt-0.6b-v3");
  EXPECT_EQ(model.repo, "ggml-org/parakeet-GGUF");
  EXPECT_EQ(model.filename, "parakeet-tdt-0.6b-v3-f16.bin");
  // An empty sha1 means no digest is pinned, so only the SHA-256 the hub announces is checked.
  EXPECT_EQ(model.sha1, "");
  ::setenv("HF_HUB_CACHE", cache.c_str(), 1);

  {
    SCOPED_TRACE("announced SHA-256 differs");
    // This server lives only for this block. Its wrong digest must be refused with nothing written
    // to the cache.
    HubServer bad;
    HubServer::File f = file(body);
    f.sha256 = sha256_of("something else");
    bad.add(model.repo, model.filename, f);
    ::setenv("HF_ENDPOINT", bad.endpoint().c_str(), 1);
    try {
      usable_whisper_model("parakeet-tdt-0.6b-v3", nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is corrupt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(files_under(cache), std::vector<std::string>{}) << "no blob, no partial bytes, no link";
  }

  // The fixture's own server now serves the file with its right digest.
  hub.add(model.repo, model.filename, file(body));
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  std::vector<std::string> statuses;
  const fs::path path =
      usable_whisper_model("parakeet-tdt-0.6b-v3", [&](const std::string& s) { statuses.push_back(s); });
  EXPECT_EQ(path, cache / "models--ggml-org--parakeet-GGUF" / "snapshots" / kCommit / "parakeet-tdt-0.6b-v3-f16.bin");
  EXPECT_EQ(read(path), body);
  // model_family reads the file as Parakeet, so that family's check, not Whisper's, decides
  // whether the cached file is whole.
  EXPECT_EQ(model_family(path), ModelFamily::parakeet);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "downloading parakeet-tdt-0.6b-v3 100%");

  const size_t asked = hub.requests().size();
  EXPECT_EQ(usable_whisper_model("parakeet-tdt-0.6b-v3", nullptr), path);
  EXPECT_EQ(hub.requests().size(), asked) << "a whole Parakeet file was fetched again";
  // Cutting a single byte is enough for the Parakeet check to call the file damaged and fetch it
  // again.
  fs::resize_file(fs::canonical(path), body.size() - 1);
  EXPECT_EQ(usable_whisper_model("parakeet-tdt-0.6b-v3", nullptr), path);
  EXPECT_EQ(read(path), body);
  EXPECT_GT(hub.requests().size(), asked) << "a cut Parakeet file was not fetched again";
}

TEST_F(Download, FollowsARenamedRepository) {
  const ModelFile model = *whisper_model_file("small");
  const std::string body = bytes(50000, 5);
  // The file is served under ggml-org/whisper.cpp. model.repo, the name the table asks for,
  // answers with a relative 307 redirect to it.
  hub.add("ggml-org/whisper.cpp", model.filename, file(body), model.repo);
  const fs::path path = download_to_cache(cache, model, hub.endpoint(), nullptr);
  // Reading back the body shows the redirect was followed. The next check expects the file filed
  // under model.repo, not the new name.
  EXPECT_EQ(read(path), body);
  // Filed under the name that was asked for, where the next lookup will search.
  EXPECT_EQ(find_in_cache(cache, model), path);
}

}  // namespace
}  // namespace quibbet
