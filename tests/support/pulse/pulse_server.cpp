/*
 * Runs a private PulseAudio server as a child process, together with helpers that feed it audio.
 * The constructor writes the server's configuration into a fresh temporary folder and forks
 * pulseaudio with a stripped environment. It then polls with pactl until the server answers,
 * starts the silent pacat player and makes one capture through ALSA; env_ then points clients at
 * the server's socket. pactl, paplay, arecord, espeak-ng and sox all go through run_program, which
 * collects their stdout and stderr under a deadline. stop_child undoes the constructor's steps and
 * is what its failure paths call.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// environ is read directly so merged_env can copy this process's variables into an explicit envp
// for posix_spawnp.
extern char** environ;

namespace quibbet::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// The null sink's name; its monitor source, SINK plus ".monitor", becomes the default source.
constexpr const char* SINK = "quibbet_null";

// Waits for a child to end until the deadline; true (and the status in `status`) when it did.
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A waitpid error other than EINTR, such as ECHILD for a child already reaped, also counts as
    // ended, so such a child does not hold the loop until the deadline.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    // waitpid has no timeout of its own, so WNOHANG is polled every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM, then SIGKILL if the process has not ended within the deadline.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  // The process gets 10 s to act on SIGTERM; the wait after SIGKILL has no deadline.
  if (!wait_until(pid, Clock::now() + std::chrono::seconds(10), status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// The current environment with `extra` set over it, as execve wants it.
std::vector<std::string> merged_env(const Env& extra, bool inherit) {
  std::vector<std::string> out;
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      // An entry without '=' gives npos, so its whole text becomes the key. Names given in `extra`
      // are dropped here and appended below with their new values, and with inherit false the
      // result holds only `extra`.
      const std::string_view key = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == key; });
      if (!replaced) out.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn or exec
// that uses them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, as in ":/bin", means the current folder.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(program + " is not installed (scripts/setup.sh installs it)");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The header is 44 bytes: the RIFF size is 36 plus the data bytes, and the byte rate is rate × 2
// because each mono sample takes 2 bytes. For example, 8000 samples at 16000 Hz give 16000 data
// bytes, a RIFF size of 16036 and a byte rate of 32000.
void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    // Samples are clamped to [-1, 1], scaled by 32767 and rounded half away from zero: 0.5 gives
    // 16383.5, stored as 16384, and 1.5 clamps to 32767.
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    u16(static_cast<std::uint16_t>(v));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Walks the chunks after the 12-byte RIFF header, taking the byte rate from offset 8 of the fmt
// chunk and dividing the data chunk's size by it. A 64000-byte data chunk at 32000 bytes per
// second gives 2.0 s.
double wav_seconds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  if (!in.read(riff, 12) || std::string_view(riff, 4) != "RIFF" || std::string_view(riff + 8, 4) != "WAVE")
    throw std::runtime_error(path + " is not a WAV file");
  std::uint32_t byte_rate = 0;
  for (;;) {
    char id[4];
    std::uint32_t size = 0;
    if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4))
      throw std::runtime_error(path + " has no data chunk");
    const std::string_view chunk(id, 4);
    if (chunk == "fmt ") {
      char fmt[16];
      if (size < 16 || !in.read(fmt, 16)) throw std::runtime_error(path + " has a short format chunk");
      std::memcpy(&byte_rate, fmt + 8, 4);
      // Chunks are padded to an even size, so an odd size skips one byte more. A fmt chunk longer
      // than 16 bytes has its remainder skipped.
      in.seekg(size - 16 + (size & 1), std::ios::cur);
    } else if (chunk == "data") {
      // The byte rate is needed at this point, so fmt must come before data.
      if (byte_rate == 0) throw std::runtime_error(path + " has no format before its data");
      return static_cast<double>(size) / byte_rate;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

ProcessResult run_program(const std::vector<std::string>& argv, const Env& env, double timeout_s) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the original pipe ends out of the program; the dup2 actions onto 1 and 2 give
  // it copies without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_env(env, true);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that end of output comes as soon as the program closes its
  // copies.
  close(pipe_fds[1]);
  if (err != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(err));
  }

  ProcessResult result;
  // Fractional seconds are kept: 0.5 gives a deadline 500 ms from now.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Each poll waits at most 1 s and then recomputes what is left; an EINTR or an empty poll just
    // loops.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;  // end of output: the program has closed its side
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // The exit wait shares the output's deadline. A program that closes its output but runs past
  // that deadline is killed and reported as -1, as is one still writing when time ran out.
  if (timed_out || !wait_until(pid, deadline, status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.status = -1;
    return result;
  }
  // A program ended by a signal also reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/quibbet-pulse-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700.
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
  dir_ = tmpl;
  const fs::path dir(dir_);
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "state");

  // The native protocol listens on this socket with anonymous authentication, so clients connect
  // without a cookie.
  const std::string socket = (dir / "native").string();
  write_file(dir / "server.pa",
              "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n" +
                  "load-module module-null-sink sink_name=" + SINK + "\n" + "set-default-sink " + SINK + "\n" +
                  "set-default-source " + SINK + ".monitor\n");
  // autospawn = no stops clients from starting a server of their own when this one cannot be
  // reached.
  write_file(dir / "client.conf", "autospawn = no\n");
  // ALSA reads its own configuration first, then this file: its "default" device becomes the server.
  write_file(dir / "asound.conf",
              "pcm.!default { type pulse }\n"
              "ctl.!default { type pulse }\n");
  // PulseAudio clients go to the socket, the null sink and its monitor. ALSA reads alsa.conf and
  // then asound.conf, whose default device is the pulse plugin.
  env_ = {
      {"PULSE_SERVER", "unix:" + socket},
      {"PULSE_COOKIE", (dir / ".config" / "pulse" / "cookie").string()},
      {"PULSE_CLIENTCONFIG", (dir / "client.conf").string()},
      {"PULSE_SINK", SINK},
      {"PULSE_SOURCE", std::string(SINK) + ".monitor"},
      {"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string()},
  };

  // The server gets a clean environment of its own: no desktop session, its files in its folder.
  const std::string program = find_on_path("pulseaudio");
  std::vector<std::string> args = {program,
                                   "--daemonize=no",
                                   "--system=false",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--realtime=no",
                                   "--high-priority=no",
                                   "--log-target=stderr",
                                   "--log-level=warn",
                                   "--fail=yes",
                                   "-n",
                                   "-F",
                                   (dir / "server.pa").string()};
  // With inherit false, the server sees only these six variables. HOME and the XDG and PULSE paths
  // keep every file it writes inside the folder.
  const char* path = std::getenv("PATH");
  std::vector<std::string> envs = merged_env({{"PATH", path ? path : "/usr/bin:/bin"},
                                               {"HOME", dir_},
                                               {"LANG", "C"},
                                               {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                               {"PULSE_RUNTIME_PATH", (dir / "run").string()},
                                               {"PULSE_STATE_PATH", (dir / "state").string()}},
                                              false);
  // Built before fork so the child has nothing to allocate.
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  // Both descriptors are opened with O_CLOEXEC, so only their copies on 0, 1 and 2 reach
  // pulseaudio.
  const int log = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, the death signal would never come, so the
    // child quits.
    if (getppid() != parent) _exit(127);
    dup2(null_in, 0);
    dup2(log, 1);
    dup2(log, 2);
    execve(program.c_str(), arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  close(log);
  close(null_in);
  // Both descriptors are already closed when a fork failure is reported.
  if (pid_ < 0) throw std::runtime_error("fork failed");

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // A server that exits at start-up is reaped here. pid_ is cleared before the folder is removed
    // by hand, because stop_child is not called on this path.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log_text = read_file(dir / "server.log");
      fs::remove_all(dir_);
      throw std::runtime_error("pulseaudio exited at start-up:\n" + log_text);
    }
    // pactl info returning 0 shows the socket accepts clients; each try has 10 s.
    if (run_client({"pactl", "info"}, 10).status == 0) break;
    if (Clock::now() >= deadline) {
      const std::string log_text = read_file(dir / "server.log");
      stop_child();
      throw std::runtime_error("pulseaudio did not answer within 30 s:\n" + log_text);
    }
    // Tries are 50 ms apart, up to the 30 s deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // With nothing playing, the null sink renders in long periods (up to two seconds), and a new
  // recording stream waits that long for its first data; a real microphone delivers at once. A
  // silent player with a short latency keeps the sink rendering in short periods.
  {
    // Raw s16le read from /dev/zero is endless silence at 16 kHz mono; it plays until stop_child.
    std::vector<std::string> player = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                                       "--channels=1", "--latency-msec=20", "--device=" + std::string(SINK),
                                       "/dev/zero"};
    std::vector<std::string> envs = merged_env(env_, true);
    auto player_args = pointers(player);
    auto player_env = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The player's stdout goes to player.log in the folder, and stderr follows it through the dup2
    // below.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "player.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int err = posix_spawnp(&keep_alive_pid_, "pacat", &actions, nullptr, player_args.data(), player_env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      keep_alive_pid_ = -1;
      stop_child();
      throw std::runtime_error(std::string("cannot run pacat: ") + std::strerror(err));
    }
  }
  // The server's first capture through ALSA is slow to deliver whatever plays; one short capture
  // here lets the tests start on a server that answers like a live microphone.
  const ProcessResult warm = run_program(
      {"arecord", "-q", "-D", "default", "-f", "FLOAT_LE", "-r", "16000", "-c", "1", "-s", "1", "/dev/null"}, env_, 30);
  if (warm.status != 0) {
    const std::string log_text = read_file(dir / "server.log");
    stop_child();
    throw std::runtime_error("capturing from the server through ALSA failed: " + warm.output + "\n" + log_text);
  }
}

PulseServer::~PulseServer() { stop_child(); }

void PulseServer::stop_child() {
  // The player is stopped before the server it plays into. Each id and the folder name are reset,
  // so a second call does nothing.
  if (keep_alive_pid_ > 0) {
    terminate(keep_alive_pid_);
    keep_alive_pid_ = -1;
  }
  if (pid_ > 0) {
    terminate(pid_);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // Errors are ignored because this also runs from the destructor.
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void PulseServer::apply_env() const {
  // The overwrite flag 1 replaces any value already set.
  for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
}

ProcessResult PulseServer::run_client(const std::vector<std::string>& argv, double timeout_s) const {
  return run_program(argv, env_, timeout_s);
}

void PulseServer::play_file(const std::string& wav) const {
  // 120 s bounds a long file, since paplay returns only after playing it out.
  const ProcessResult r = run_client({"paplay", "--device=" + std::string(SINK), wav}, 120);
  if (r.status != 0) throw std::runtime_error("paplay " + wav + " failed: " + r.output);
}

void PulseServer::play_silence(double seconds) const {
  const std::string path = (fs::path(dir_) / "silence.wav").string();
  // seconds × 16000 samples, truncated, so 0.5 s gives 8000 samples. The same silence.wav is
  // overwritten on each call.
  write_wav(path, std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f), 16000);
  play_file(path);
}

std::string PulseServer::speak(const std::string& text, const std::string& name) const {
  const std::string path = (fs::path(dir_) / (name + ".wav")).string();
  // The empty extra list means espeak-ng just inherits this process's environment.
  const ProcessResult r = run_program({"espeak-ng", "-w", path, "--", text}, {}, 60);
  if (r.status != 0) throw std::runtime_error("espeak-ng failed: " + r.output);
  return path;
}

std::vector<float> speech_samples(const std::string& text, const std::string& dir, const std::string& name) {
  const std::string wav = (fs::path(dir) / (name + ".wav")).string();
  const std::string raw = (fs::path(dir) / (name + ".f32")).string();
  ProcessResult r = run_program({"espeak-ng", "-w", wav, "--", text}, {}, 60);
  if (r.status != 0) throw std::runtime_error("espeak-ng failed: " + r.output);
  r = run_program(
      {"sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw}, {}, 60);
  if (r.status != 0) throw std::runtime_error("sox failed: " + r.output);
  const std::string bytes = read_file(raw);
  // Raw 32-bit floats must fill a multiple of 4 bytes: 64000 bytes give 16000 samples, 1 s at 16
  // kHz. The bytes are copied as they are into the floats.
  if (bytes.empty() || bytes.size() % sizeof(float) != 0)
    throw std::runtime_error("sox wrote no samples to " + raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

int PulseServer::recording_streams() const {
  const ProcessResult r = run_client({"pactl", "list", "short", "source-outputs"}, 10);
  if (r.status != 0) throw std::runtime_error("pactl failed: " + r.output);
  // The short listing prints one line per source output, so lines equal streams. The pacat player
  // is a playback stream, a sink input, and is not counted.
  return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
}

}  // namespace quibbet::testing
