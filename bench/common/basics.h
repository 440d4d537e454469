// What every benchmark uses: the median of its rounds, the machine's load average, the raw audio it is given (mono 32-bit float
// samples at 16 kHz, as `sox ... -t f32` writes them) and the large model files it keeps between runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibbet::bench {

// The middle figure (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// /proc/loadavg's three figures (1, 5 and 15 minutes), to print beside what a run measured: the
// machine is shared, and a figure means little without the load it was measured under.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Throws when the file holds no sample.
inline std::vector<float> read_audio(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  if (v.empty()) throw std::runtime_error("no audio in " + path);
  return v;
}

// `path`, written by `write` unless a file is there already. `write` writes to the name it is given
// (beside `path`), renamed to `path` once whole, so that an interrupted run leaves no half file behind.
inline std::filesystem::path made_once(const std::filesystem::path& path,
                                       const std::function<void(const std::string&)>& write) {
  if (std::filesystem::exists(path)) return path;
  const std::string part = path.string() + ".part";
  std::printf("writing %s ...\n", path.filename().c_str());
  write(part);
  std::filesystem::rename(part, path);
  return path;
}

}  // namespace quibbet::bench
