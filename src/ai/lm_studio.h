// The local AI as LM Studio serves it: its `lms` tool brings the server up and loads, fetches and
// unloads models; its HTTP server on the loopback interface lists the models and answers chats.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <optional>

#include "ai/process.h"
#include "engine/ports.h"

namespace quibbet {

struct LmStudioSettings {
  using ms = std::chrono::milliseconds;

  std::string api = "http://127.0.0.1:1234";  // the server's base address, no path
  std::string home;                           // the user's home folder: the tools' working directory
  std::string lms;                            // full path of the `lms` tool
  std::string own;                            // the engine's installation folder

  ms list_timeout{2'000};            // the model list
  ms unload_timeout{60'000};         // `lms unload`
  ms server_timeout{120'000};        // `lms server start`
  ms load_timeout{300'000};          // each `lms load`
  ms download_timeout{3'600'000};    // `lms get`
  ms polish_timeout{6'000};          // how long a dictation waits for the polish model
  ms fix_timeout{4'000};             // ... for the fix model
  ms rewrite_timeout{20'000};        // ... for a command-mode rewrite

  // The product's settings on this machine: the home folder (HOME), LM Studio's tool under it, the
  // folder of our executable, and the server at 127.0.0.1:1234 unless QUIBBET_AI_API names another
  // loopback base address (tests point it at a stand-in). An override that is not one is ignored:
  // the user's dictation goes to no other machine.
  static LmStudioSettings for_this_machine();
};

// Whether `api` is a base address on this machine's loopback interface: "http://" and a literal
// loopback address (127.0.0.0/8, or [::1]), an optional port, nothing after it. Pure.
bool is_loopback_api(std::string_view api);

// `lms` under a home folder: ~/.lmstudio/bin/lms (lms.exe on Windows).
std::string lms_path(const std::string& home, PathStyle style);

// The program search path for the tool's children: `path` without the entries that lie inside the
// installation folder `own` (their absolute, normalised form compared by prefix, ignoring case) and
// without NVIDIA's CUDA library folders (entries ending in nvidia/cublas/bin or nvidia/cudnn/bin),
// which our own start-up put first; the rest in their order. Relative entries count from `cwd`. Pure.
std::string child_search_path(std::string_view path, std::string_view own, std::string_view cwd,
                              PathStyle style);

// `path` made absolute against `cwd` and normalised: one separator between folders, no "." or ".."
// segments, no trailing separator. Folder names are not looked up (links are not resolved). Pure.
std::string absolute_path(std::string_view path, std::string_view cwd, PathStyle style);

// The local AI as the engine uses it: getting models into the server, and the three things it asks
// of them. It is the engine's AI port itself (engine/ports.h declares the interface and links nothing);
// the engine's own tests put a fake in its place.
class LmStudio final : public AiPort {
 public:
  // The identifiers under which our models are loaded and addressed in the server.
  static constexpr const char* IDENT = "quibbet-polish";  // the polish model of the "light" and "full" tiers
  static constexpr const char* FIX_IDENT = "quibbet-fix";  // the small correction-fix model

  // Takes its snapshot of the environment now (PATH filtered for the tool's children).
  explicit LmStudio(LmStudioSettings settings);

  // Brings the server up and makes sure a model is loaded under `request.ident`, fetching
  // `request.model` (from `request.source`, or by its own name when that is empty) when a first load
  // fails; progress such as "downloading qwen/qwen3-4b-2507…" goes to `progress`. Ok when the
  // identifier is ready, otherwise a failure text that ends in "; using plain cleanup". Blocks for as
  // long as the steps take (a download can take an hour) while holding the lock that serialises every
  // start, load, download and unload; `progress` is called on this thread under that lock and must not
  // call ensure_model or unload. Whatever model is loaded under the identifier already serves.
  Status ensure_model(const ModelRequest& request, const Progress& progress) override;

  // Whether the server reports a model loaded under `ident`; false on any failure. Takes no lock;
  // waits at most the list time-out (twice when the port answers: the connection, then the list).
  // Nothing listening at the server's port is told by a bare connection, without HTTP.
  bool loaded(const std::string& ident) override;

  // Unloads `ident`; failures are ignored. Waits for a start, load or download under way.
  void unload(const std::string& ident) override;

  // The three uses of the models (ai/polish.h), with this server and the product's time-outs. None
  // of them throws; each gives nothing when anything fails. Any thread; no lock.
  std::optional<std::string> polish(const std::string& text, const std::string& exe, const std::string& title,
                                    const std::vector<std::string>& keep) override;
  std::optional<std::string> fix(const std::string& text) override;
  std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) override;

  // The options every child of the tool runs with.
  const RunOptions& child_options() const { return quiet_; }

 private:
  std::optional<std::string> ensure(const ModelRequest& request, const Progress& progress);

  const LmStudioSettings settings_;
  const RunOptions quiet_;
  // Serialises every child of the tool, so starts, loads, downloads and unloads never overlap. Not
  // re-entrant. Held for up to the sum of the time-outs of one ensure_model (over an hour).
  std::mutex lock_;
};

}  // namespace quibbet
