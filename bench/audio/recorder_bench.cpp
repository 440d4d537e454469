// How long the recorder takes to deliver its first block after start, and how long stop takes
// (the stream is closed when stop returns), against bare PortAudio streams with the same
// parameters measured in the same run on the same private PulseAudio server.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/mics.h"
#include "audio/recorder.h"
#include "pulse/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using quibbet::BLOCK;
using quibbet::RATE;

// Converts a steady_clock duration to fractional milliseconds, so 1500 µs prints as 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, leaving the caller's vector in order, and returns the element at size/2,
// which for an even count is the upper middle value: of 4 sorted values, index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  double first_block_ms;
  double stop_ms;
};

// Reset by bare_once before each stream; the exchange lets only the first callback after the reset
// record g_first_at.
std::atomic<bool> g_first{false};
Clock::time_point g_first_at;

int bare_callback(const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
  if (!g_first.exchange(true)) g_first_at = Clock::now();
  return paContinue;
}

// The 200 µs polling only delays when the caller goes on; the measured time is taken inside the
// callback, not here.
void wait_flag(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Bare PortAudio: open + start, first callback; stop + close.
Sample bare_once(int hold_ms) {
  g_first = false;
  PaStreamParameters in{};
  in.device = Pa_GetDefaultInputDevice();
  in.channelCount = 1;
  in.sampleFormat = paFloat32;
  in.suggestedLatency = Pa_GetDeviceInfo(in.device)->defaultLowInputLatency;
  PaStream* s = nullptr;
  // Taken before Pa_OpenStream, so the bare figure covers open, start and the wait for the first
  // callback, as the recorder's figure covers its start.
  const auto t0 = Clock::now();
  if (Pa_OpenStream(&s, &in, nullptr, RATE, BLOCK, paNoFlag, bare_callback, nullptr) != paNoError ||
      Pa_StartStream(s) != paNoError) {
    std::fprintf(stderr, "bare stream failed\n");
    std::exit(1);
  }
  wait_flag(g_first);
  const double first = ms(g_first_at - t0);
  // Holding the stream open for hold_ms means stop is timed on a stream that is running and
  // delivering blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const auto t1 = Clock::now();
  Pa_StopStream(s);
  Pa_CloseStream(s);
  return {first, ms(Clock::now() - t1)};
}

// `first` and `first_at` are the same objects the recorder's level callback in main writes;
// clearing `first` here makes the next callback count as this round's first block.
Sample recorder_once(quibbet::Recorder& rec, std::atomic<bool>& first, Clock::time_point& first_at, int hold_ms) {
  first = false;
  const auto t0 = Clock::now();
  if (auto failure = rec.start(std::nullopt)) {
    std::fprintf(stderr, "recorder failed: %s\n", failure->c_str());
    std::exit(1);
  }
  wait_flag(first);
  const double first_ms = ms(first_at - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const auto t1 = Clock::now();
  const quibbet::Recording r = rec.stop();
  const double stop_ms = ms(Clock::now() - t1);
  // An empty recording exits with status 1 rather than reporting a stop time for a recording that
  // captured nothing.
  if (r.audio.empty()) std::exit(1);
  return {first_ms, stop_ms};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int hold_ms = 500;
  quibbet::testing::PulseServer pulse;
  pulse.apply_env();

  std::atomic<bool> first{false};
  Clock::time_point first_at;
  // The callback ignores the level it is given; it only marks the first call after `first` is
  // cleared.
  auto recorder = quibbet::make_recorder([&](double) {
    if (!first.exchange(true)) first_at = Clock::now();
  });

  // The first stream of a process pays for PortAudio's and ALSA's set-up and the server's first
  // client: reported on its own, then left out of the medians.
  const auto t_init = Clock::now();
  const quibbet::MicList mics = quibbet::list_mics();
  const double init_ms = ms(Clock::now() - t_init);
  if (mics.failure) return 1;
  // The first recorder run and the bare run after it are kept out of the medians and reported on
  // their own.
  const Sample cold = recorder_once(*recorder, first, first_at, hold_ms);
  const Sample bare_cold = bare_once(hold_ms);

  std::vector<double> bare_first, bare_stop, rec_first, rec_stop;
  // Each round runs bare then recorder, so both see about the same load.
  for (int i = 0; i < rounds; ++i) {
    const Sample b = bare_once(hold_ms);
    const Sample r = recorder_once(*recorder, first, first_at, hold_ms);
    bare_first.push_back(b.first_block_ms);
    bare_stop.push_back(b.stop_ms);
    rec_first.push_back(r.first_block_ms);
    rec_stop.push_back(r.stop_ms);
  }
  std::printf("PortAudio initialisation and device list: %.1f ms\n", init_ms);
  std::printf("first recording of the process: first block %.1f ms, stop %.1f ms (bare stream after it: %.1f / %.1f ms)\n",
              cold.first_block_ms, cold.stop_ms, bare_cold.first_block_ms, bare_cold.stop_ms);
  std::printf("median of %d rounds             recorder    bare PortAudio   ratio\n", rounds);
  // The ratio is recorder over bare, so values above 1 mean the recorder is slower: 60 ms against
  // 50 ms gives 1.20.
  std::printf("start -> first block            %7.1f ms  %7.1f ms        %.2f\n", median(rec_first), median(bare_first),
              median(rec_first) / median(bare_first));
  std::printf("stop (stream closed on return)  %7.1f ms  %7.1f ms        %.2f\n", median(rec_stop), median(bare_stop),
              median(rec_stop) / median(bare_stop));
  return 0;
}
