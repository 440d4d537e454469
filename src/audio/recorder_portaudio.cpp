// The recorder on a PortAudio input stream.
#include <portaudio.h>

#include <atomic>
#include <chrono>

#include "audio/block_collector.h"
#include "audio/capture_loss.h"
#include "audio/pa_support.h"
#include "audio/recorder.h"

namespace quibbet {
namespace {

// Sixteen seconds of blocks may wait for the storing thread before the callback has to drop one.
constexpr std::size_t RING_BLOCKS = 500;

// Recorders of this process between a successful start and its stop.
std::atomic<int> open_recordings{0};

class PortAudioRecorder final : public Recorder {
 public:
  explicit PortAudioRecorder(LevelSink levels) : collector_(std::move(levels), RING_BLOCKS, BLOCK) {}

  ~PortAudioRecorder() override {
    if (stream_) stop();
  }

  std::optional<std::string> start(std::optional<int> device) override {
    if (stream_) return "the microphone is already recording";
    std::lock_guard guard(pa_support::lock());
    if (auto failure = pa_support::ensure_initialised()) return failure;

    PaStreamParameters input{};
    input.device = device ? *device : Pa_GetDefaultInputDevice();
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    // An unknown device (or none) gets no info; PortAudio then refuses the stream with its own text.
    if (input.device >= 0 && input.device < Pa_GetDeviceCount()) {
      if (const PaDeviceInfo* info = Pa_GetDeviceInfo(input.device))
        input.suggestedLatency = info->defaultLowInputLatency;
    }

    // The collector runs before the stream does, so the first block finds its threads waiting.
    collector_.begin();
    counter_.reset();
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &input, nullptr, RATE, BLOCK, paNoFlag, &on_block, this);
    if (err == paNoError) {
      err = Pa_StartStream(stream);
      if (err != paNoError) Pa_CloseStream(stream);
    }
    if (err != paNoError) {
      std::string text = pa_support::error_text(err);
      collector_.finish();
      pa_support::release_idle_plugins();
      return text;
    }
    pa_support::stream_opened();
    stream_ = stream;
    open_recordings.fetch_add(1);
    const PaStreamInfo* info = Pa_GetStreamInfo(stream);
    latency_ = info ? info->inputLatency : 0.0;
    return std::nullopt;
  }

  Recording stop() override {
    if (!stream_) return {};
    // Blocks captured up to here are delivered or under way (see blocks_lost).
    const double stopped_at = now_seconds();
    {
      std::lock_guard guard(pa_support::lock());
      // Pa_StopStream returns after the last callback has returned (unlike Pa_AbortStream, it lets
      // the block under way finish), so every block is in the ring before finish() drains it.
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      pa_support::stream_closed();
    }
    open_recordings.fetch_sub(1);
    Recording recording = collector_.finish();
    // Lost on the way here, before the ring saw it: gaps the audio layer flagged, or blocks that never
    // came in the time the stream ran (an audio thread starved by a busy machine under some hosts
    // loses audio without a flag).
    recording.dropped += blocks_lost(counter_.take(), stopped_at, latency_);
    return recording;
  }

  std::size_t copy_since(std::size_t from, std::vector<float>& out) override {
    return collector_.copy_since(from, out);
  }

 private:
  // The recorder's clock, in seconds.
  static double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // PortAudio's callback thread: count the block, copy it out and return. The count is always BLOCK
  // since the stream asks for it.
  static int on_block(const void* input, void* /*output*/, unsigned long frames,
                       const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* self) {
    auto* recorder = static_cast<PortAudioRecorder*>(self);
    // Overflow: input was discarded before this block; underflow: this block was padded.
    recorder->counter_.block(now_seconds(), (flags & (paInputOverflow | paInputUnderflow)) != 0);
    recorder->collector_.deliver(static_cast<const float*>(input), frames);
    return paContinue;
  }

  BlockCollector collector_;
  CaptureCounter counter_;
  PaStream* stream_ = nullptr;  // open and running between a successful start and stop
  double latency_ = 0.0;        // the stream's input latency in seconds, from start to stop
};

}  // namespace

std::unique_ptr<Recorder> make_recorder(LevelSink levels) {
  return std::make_unique<PortAudioRecorder>(std::move(levels));
}

bool capture_running() { return open_recordings.load() > 0; }

}  // namespace quibbet
