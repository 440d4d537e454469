// The microphone recorder: mono 32-bit float samples at RATE, in blocks of BLOCK, with a level for
// every block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quibbet {

inline constexpr int RATE = 16000;  // samples per second
inline constexpr int BLOCK = 512;   // samples per block (32 ms)

// Receives the level of each block, already rounded to three decimals as the `level` event carries
// it: one call per block, in block order, on a thread of the recorder (never the audio callback).
// It may be slow (a shell that reads its events slowly): no audio is lost meanwhile. It must not
// throw and must not call the recorder.
using LevelSink = std::function<void(double)>;

// What a recording gives back: the samples of every block delivered between start and stop, in
// order, and the highest block level (unrounded, 0.0 when no block arrived). `dropped` counts the
// blocks lost: those the audio layer delivered that could not be kept (the recorder fell behind), and
// those the audio layer lost before delivering them (flagged by it, or missing from the time the
// stream ran). The audio then has gaps where they were.
struct Recording {
  std::vector<float> audio;
  double peak = 0.0;
  std::size_t dropped = 0;
};

// One microphone recording at a time. start and stop are called from one thread at a time (the
// engine's key-hook thread); the recorder can be started again after every stop, including after a
// failed start.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // Opens and starts an input stream on the device (PortAudio's default input device when none).
  // Returns the failure text (device missing, busy, format refused) and stays idle on failure.
  virtual std::optional<std::string> start(std::optional<int> device) = 0;

  // Stops the stream (blocks already under way are still delivered), closes it and returns the
  // recording; returns only once every delivered block is in the recording and its level has been
  // handed to the level sink. The samples are moved out, not copied. When idle, returns an empty
  // recording.
  virtual Recording stop() = 0;

  // While a recording runs, appends the samples stored so far from sample `from` on to `out` and
  // returns how many; 0 when idle. One thread at a time besides start and stop.
  virtual std::size_t copy_since(std::size_t from, std::vector<float>& out) = 0;
};

// The PortAudio recorder. PortAudio is initialised on the first start (or the first list_mics).
std::unique_ptr<Recorder> make_recorder(LevelSink levels);

// Whether a PortAudio recorder of this process is recording now (any thread). The recogniser leaves a
// core to the capture meanwhile: work on the recording while it runs (pieces, guesses) that takes
// every core starves the audio threads on a busy machine, and some hosts then lose audio.
bool capture_running();

}  // namespace quibbet
