// The PortAudio recorder on real audio: a private PulseAudio server whose null sink's monitor is
// ALSA's default capture device. What the test plays into the sink is what the recorder hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/level.h"
#include "audio/mics.h"
#include "audio/recorder.h"
#include "gated_levels.h"
#include "pulse/pulse_server.h"

namespace quibbet {
namespace {

using namespace std::chrono_literals;

testing::PulseServer* g_pulse = nullptr;

// One server for the whole test program, started before anything touches ALSA: PortAudio reads the
// devices once per process.
class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<testing::PulseServer>();
    server_->apply_env();
    g_pulse = server_.get();
  }
  void TearDown() override {
    g_pulse = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<testing::PulseServer> server_;
};

testing::PulseServer& pulse() { return *g_pulse; }

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The recording is whole blocks, and the levels reported are those blocks' levels, one per block in
// order; the peak is the loudest block's unrounded level.
void expect_blocks_match(const Recording& rec, const std::vector<double>& levels) {
  EXPECT_EQ(rec.dropped, 0u) << "audio was lost";
  ASSERT_EQ(rec.audio.size() % BLOCK, 0u) << "a recording is a whole number of blocks";
  const std::size_t blocks = rec.audio.size() / BLOCK;
  ASSERT_EQ(levels.size(), blocks) << "one level per block";
  double peak = 0.0;
  for (std::size_t i = 0; i < blocks; ++i) {
    const double v = level_of(std::span<const float>(rec.audio.data() + i * BLOCK, BLOCK));
    peak = std::max(peak, v);
    ASSERT_EQ(levels[i], round_level(v)) << "block " << i;
  }
  EXPECT_EQ(rec.peak, peak);
}

std::size_t entries(const char* dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

int streams() { return pulse().recording_streams(); }

TEST(Capture, SpeechIsRecordedWholeWhileTheLevelReaderStalls) {
  const std::string speech = pulse().speak("Testing the microphone. One, two, three. Testing the recorder.");
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  ASSERT_EQ(recorder->start(std::nullopt), std::nullopt);
  ASSERT_TRUE(log.wait_for_count(1)) << "no block arrived";
  // From here the level sink does not return until the speech has played: the audio must still be
  // stored as it arrives, and the held-back levels reported in order afterwards.
  {
    log.set_open(false);
    struct Reopen {
      testing::GatedLevels& log;
      ~Reopen() { log.set_open(true); }  // stop() waits for the sink, even when play_file throws
    } reopen{log};
    pulse().play_file(speech);
  }
  const Recording rec = recorder->stop();

  expect_blocks_match(rec, log.take());
  EXPECT_GT(rec.peak, 0.15) << "speech must read above the speech threshold";
  // Recording began before the speech did and ended after it had played out.
  EXPECT_GE(static_cast<double>(rec.audio.size()) / RATE, 0.9 * testing::wav_seconds(speech));
}

TEST(Capture, SilenceStaysBelowTheSpeechThreshold) {
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  ASSERT_EQ(recorder->start(std::nullopt), std::nullopt);
  ASSERT_TRUE(log.wait_for_count(1)) << "no block arrived";
  pulse().play_silence(1.0);
  const Recording rec = recorder->stop();

  expect_blocks_match(rec, log.take());
  EXPECT_GE(rec.audio.size(), static_cast<std::size_t>(RATE));
  EXPECT_LT(rec.peak, 0.15);
}

TEST(Capture, TenStartsAndStopsLeaveNoStreamOrThreadBehind) {
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  std::size_t threads_after_first = 0, fds_after_first = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("recording " + std::to_string(i));
    ASSERT_EQ(recorder->start(std::nullopt), std::nullopt);
    ASSERT_TRUE(wait_until([] { return streams() == 1; })) << "the server never saw the stream";
    // Every other recording stops as soon as the stream is up, possibly before its first block.
    if (i % 2 == 0) {
      ASSERT_TRUE(log.wait_for_count(3));
    }
    const Recording rec = recorder->stop();
    expect_blocks_match(rec, log.take());
    EXPECT_TRUE(wait_until([] { return streams() == 0; })) << "the stream was left open";
    if (i == 0) {
      // PortAudio and ALSA keep some state after their first stream; count from here on.
      threads_after_first = entries("/proc/self/task");
      fds_after_first = entries("/proc/self/fd");
    }
  }
  EXPECT_EQ(entries("/proc/self/task"), threads_after_first);
  EXPECT_EQ(entries("/proc/self/fd"), fds_after_first);
}

TEST(Capture, FailedStartReportsPortAudioTextAndLeavesTheRecorderUsable) {
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  const auto failure = recorder->start(9999);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "Invalid device");
  const Recording nothing = recorder->stop();
  EXPECT_TRUE(nothing.audio.empty());
  EXPECT_EQ(nothing.peak, 0.0);
  EXPECT_EQ(streams(), 0);

  ASSERT_EQ(recorder->start(std::nullopt), std::nullopt);
  const auto again = recorder->start(std::nullopt);
  EXPECT_TRUE(again.has_value()) << "a second start while recording must be refused";
  ASSERT_TRUE(log.wait_for_count(2));
  const Recording rec = recorder->stop();
  EXPECT_FALSE(rec.audio.empty());
  expect_blocks_match(rec, log.take());
  EXPECT_TRUE(wait_until([] { return streams() == 0; }));
}

TEST(Capture, MicrophonesComeFromTheFirstHostApi) {
  // ALSA's "default" (routed to the server) and "pulse" both capture; default is PortAudio's default
  // input device and real, so it is picked when nothing is wanted.
  const MicSurvey any = survey_mics("");
  ASSERT_FALSE(any.failure.has_value()) << *any.failure;
  EXPECT_NE(std::find(any.names.begin(), any.names.end(), "default"), any.names.end());
  EXPECT_NE(std::find(any.names.begin(), any.names.end(), "pulse"), any.names.end());
  EXPECT_EQ(any.current.name, "default");
  ASSERT_TRUE(any.current.index.has_value());

  // A wanted microphone is recorded through its own index.
  const MicSurvey wanted = survey_mics("pulse");
  EXPECT_EQ(wanted.current.name, "pulse");
  ASSERT_TRUE(wanted.current.index.has_value());
  EXPECT_NE(wanted.current.index, any.current.index);
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  ASSERT_EQ(recorder->start(wanted.current.index), std::nullopt);
  ASSERT_TRUE(log.wait_for_count(2));
  const Recording rec = recorder->stop();
  expect_blocks_match(rec, log.take());
}

// ALSA's plug-in modules (libasound_module_*) mapped into this process.
std::size_t sound_plugins_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> modules;
  for (std::string line; std::getline(maps, line);)
    if (const auto at = line.find("/libasound_module_"); at != std::string::npos) modules.insert(line.substr(at));
  return modules.size();
}

TEST(Capture, TheDeviceSearchLeavesNoPluginLoadedAndTheListStaysTheSame) {
  // Listing opens every device that ALSA's configuration names (loading its plug-in); none of them
  // is needed once the names are read.
  const MicSurvey first = survey_mics("pulse");
  ASSERT_FALSE(first.failure.has_value()) << *first.failure;
  EXPECT_EQ(sound_plugins_loaded(), 0u) << "after listing the microphones";

  // A recording loads what its device needs, and lets it go when it ends.
  testing::GatedLevels log;
  auto recorder = make_recorder(log.sink());
  for (const std::optional<int> device : {std::optional<int>(), first.current.index}) {
    ASSERT_EQ(recorder->start(device), std::nullopt);
    ASSERT_TRUE(log.wait_for_count(2));
    const Recording rec = recorder->stop();
    expect_blocks_match(rec, log.take());
    EXPECT_EQ(sound_plugins_loaded(), 0u) << "after a recording";
  }
  EXPECT_TRUE(recorder->start(9999).has_value());
  EXPECT_EQ(sound_plugins_loaded(), 0u) << "after a failed start";

  // The same names and the same choice, read again after the plug-ins went.
  const MicSurvey again = survey_mics("pulse");
  EXPECT_EQ(again.names, first.names);
  EXPECT_EQ(again.current.name, first.current.name);
  EXPECT_EQ(again.current.index, first.current.index);
}

}  // namespace
}  // namespace quibbet

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quibbet::PulseEnvironment);
  return RUN_ALL_TESTS();
}
