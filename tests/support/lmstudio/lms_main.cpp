// quibbet-fake-lms: the stand-in's `lms` tool (see fake_lmstudio.h for how to script it).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quibbet::testing;

namespace {

// Reads where a descriptor link points, leaving one byte of the buffer unused; a closed descriptor
// makes readlink fail, and that gives "".
std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Descriptors above 2 that we were started with (none should be).
std::vector<int> extra_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  // The directory stream holds a descriptor of its own while the listing runs, so that number is
  // skipped; "." and ".." are skipped by the leading-dot check.
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Only a name that is followed by a value counts, so a trailing "--identifier" with nothing after
// it gives the fallback.
std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

bool contains(const json& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Logs a start line, picks this run's scripted step, sleeps, then applies the operation's effect
// to state.json and logs an end line with the status it returns.
int main(int argc, char** argv) {
  // What we were started with, before we open anything ourselves.
  json call = {{"event", "start"}, {"args", std::vector<std::string>(argv + 1, argv + argc)}};
  // Taken before the tool opens anything, so its own files do not show up in stdio or extra_fds.
  call["stdio"] = {link_target("/proc/self/fd/0"), link_target("/proc/self/fd/1"), link_target("/proc/self/fd/2")};
  call["extra_fds"] = extra_fds();
  std::error_code ec;
  call["cwd"] = fs::current_path(ec).string();
  const char* path = std::getenv("PATH");
  call["path"] = path ? path : "";

  // Installed as HOME/.lmstudio/bin/lms; the state lives in HOME/.lmstudio/fake-lmstudio.
  const std::string dir = (fs::path(argv[0]).parent_path().parent_path() / "fake-lmstudio").string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string op = args.empty() ? "" : args[0];

  // Counted and appended under one lock, so two runs of the same operation started together get
  // different indexes.
  int index = 0;  // how many runs of this operation came before this one
  {
    StateLock lock(dir);
    std::ifstream in(dir + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json c = json::parse(line, nullptr, false);
      if (c.is_object() && c["event"] == "start" && !c["args"].empty() && c["args"][0] == op) ++index;
    }
    in.close();
    std::ofstream out(dir + "/calls.jsonl", std::ios::app);
    out << call.dump() << "\n";
  }

  json step = json::object();
  const json script = read_json_file(dir + "/lms.json", json::object());
  if (script.contains(op) && script[op].is_array() && !script[op].empty())
    step = script[op][std::min<size_t>(static_cast<size_t>(index), script[op].size() - 1)];
  // The delay runs before the state lock is taken, so a slow step blocks no other run and no
  // server read.
  if (step.contains("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<long>()));

  // Held until main returns, over the state write and the end line both.
  StateLock lock(dir);
  json state = read_json_file(dir + "/state.json", json::object());
  int status = 0;
  std::function<void()> effect = [] {};
  if (op == "server" && args.size() > 1 && args[1] == "start") {
    effect = [&] { state["server"] = true; };
  } else if (op == "load" && args.size() > 1) {
    const std::string model = args[1];
    const std::string ident = option(args, "--identifier", model);
    status = contains(state.value("downloaded", json::array()), model) ? 0 : 1;
    // The effects capture state by reference and run only after the final status is known.
    effect = [&, model, ident] { state["loaded"][ident] = model; };
  } else if (op == "get" && args.size() > 1) {
    const json sources = state.value("sources", json::object());
    const std::string model = sources.contains(args[1]) ? sources[args[1]].get<std::string>() : args[1];
    effect = [&, model] {
      if (!contains(state.value("downloaded", json::array()), model)) state["downloaded"].push_back(model);
    };
  } else if (op == "unload" && args.size() > 1) {
    const std::string ident = args[1];
    effect = [&, ident] {
      if (state.contains("loaded")) state["loaded"].erase(ident);
    };
  } else {
    status = 2;  // a command LM Studio's tool would not know either
  }
  // An "exit" of 0 also makes a load of a model that is not downloaded succeed and mark it loaded.
  if (step.contains("exit")) status = step["exit"].get<int>();
  if (status == 0) {
    effect();
    write_json_file(dir + "/state.json", state);
  }
  std::ofstream out(dir + "/calls.jsonl", std::ios::app);
  // A run killed during its delay writes no end line.
  out << json{{"event", "end"}, {"args", args}, {"status", status}}.dump() << "\n";
  return status;
}
