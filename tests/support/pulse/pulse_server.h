// A private PulseAudio server for tests: a null sink whose monitor is the default source, so what a
// test plays into the sink is what a microphone reader records. ALSA's "default" device (and so
// PortAudio's default input) is routed to it through the environment that env() gives. A silent
// player runs all along, so the monitor delivers in short periods, as a live microphone does.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace quibbet::testing {

// Writes a mono 16-bit PCM WAV file.
void write_wav(const std::string& path, const std::vector<float>& samples, int rate);

// The playing time of a PCM WAV file in seconds (its data chunk over its byte rate). Throws when
// the file is not one.
double wav_seconds(const std::string& path);

// A program's exit status (or -1 when killed at its deadline) and what it wrote to stdout and stderr.
struct ProcessResult {
  int status = -1;
  std::string output;
};

// Runs a program (looked up on PATH) with extra environment variables and waits for it; kills it
// after `timeout_s`.
ProcessResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env, double timeout_s);

// espeak-ng's speech of `text` as 16 kHz mono samples (what the recogniser takes), made through
// `dir/name.wav` and resampled by sox. Throws when either program fails.
std::vector<float> speech_samples(const std::string& text, const std::string& dir,
                                  const std::string& name = "speech");

class PulseServer {
 public:
  // Starts the server in a fresh temporary folder and waits until it answers. Throws
  // std::runtime_error with the server's log when it does not come up. The server is started as a
  // child of the calling thread and is killed if that thread ends without stopping it.
  PulseServer();
  // Stops the server by its process id (SIGTERM, then SIGKILL after a deadline) and removes its folder.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Variables that send PulseAudio clients and ALSA's default device to this server: give them to a
  // child process, or apply_env() in this one.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  // Sets env() in this process. Call before anything initialises ALSA or PortAudio, and before
  // other threads run (setenv is not thread-safe).
  void apply_env() const;

  // Plays a WAV file into the sink; returns once it has been played out.
  void play_file(const std::string& wav) const;
  // Plays `seconds` of digital silence into the sink; returns once played.
  void play_silence(double seconds) const;
  // Writes espeak-ng's speech of `text` to a WAV file in the server's folder; returns its path.
  std::string speak(const std::string& text, const std::string& name = "speech") const;

  // The number of recording streams (source outputs) connected to the server right now.
  int recording_streams() const;

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

 private:
  ProcessResult run_client(const std::vector<std::string>& argv, double timeout_s) const;
  void stop_child();

  std::string dir_;
  pid_t pid_ = -1;
  pid_t keep_alive_pid_ = -1;  // the silent player
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace quibbet::testing
