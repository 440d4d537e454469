// A stand-in for LM Studio that behaves as the engine relies on it to: the `lms` tool and the local
// HTTP server, both scriptable and both recording what they were asked.
//
// Pieces (all land in build/):
//   quibbet-fake-lms        the tool. Installed (symlinked) at HOME/.lmstudio/bin/lms; it finds its
//                           state folder from the path it was run by: HOME/.lmstudio/fake-lmstudio.
//   quibbet-fake-lmstudio   the server as a program, for tests that run the engine binary:
//                             quibbet-fake-lmstudio --home HOME [--no-lms]
//                           installs the tool under HOME (unless --no-lms), serves on a free loopback
//                           port and prints its base address ("http://127.0.0.1:PORT") as the first
//                           line of its output. It serves until its standard input ends or it gets
//                           SIGTERM. Run the engine with HOME=HOME and QUIBBET_AI_API=that address.
//   quibbet_fake_lmstudio   the library with the FakeLmStudio class below (the same server in-process).
//
// State folder HOME/.lmstudio/fake-lmstudio, plain JSON files that tests may also write by hand
// (write a temporary file and rename it over the old one; both sides lock "lock" around
// read-modify-write):
//   state.json  what LM Studio "has":
//                 {"server": false,             server started? while false the HTTP server
//                                               accepts connections and closes them unanswered
//                  "downloaded": ["model", ...], models that `load` can load
//                  "loaded": {"ident": "model"}, what is loaded under which identifier
//                  "sources": {"source": "model"}}  what `get SOURCE` fetches (default: SOURCE itself)
//   lms.json    the tool's script, per operation ("server", "load", "get", "unload"), a list of steps
//               taken by the 1st, 2nd, ... run of that operation (the last step repeats):
//                 {"load": [{"exit": 1}, {"delay_ms": 200}], "server": [{"delay_ms": 60000}]}
//               A step sleeps delay_ms, then acts as LM Studio would (server start: server up; load:
//               exit 1 unless the model is downloaded, else loaded under the identifier; get: the
//               model downloaded; unload: the identifier gone) unless "exit" overrides the status;
//               the effect happens only when the final status is 0.
//   calls.jsonl two lines per run of the tool, one as it starts:
//                 {"event": "start", "args": [...after the tool's path...], "cwd": ..., "path": PATH,
//                  "stdio": [link targets of descriptors 0-2], "extra_fds": [other open descriptors]}
//               and one as it ends (none when it was killed): {"event": "end", "args": [...], "status": N}
//   chat.json   replies to /v1/chat/completions, the n-th request taking the n-th (the last repeats):
//                 [{"content": "text"}, {"delay_ms": 3000, "content": "late"}, {"status": 500},
//                  {"body": "raw body, sent as is"}]
//               Without a script a request for a loaded identifier is answered with the content of
//               its last message, and one for anything else with status 404.
//   models.json optional script of /api/v0/models: {"delay_ms": N, "status": N, "body": "raw",
//               "extra": [entries added to "data"]}. Otherwise the list is built from state.json:
//               {"object": "list", "data": [{"id": ident, "object": "model", "state": "loaded"},
//               {"id": downloaded model, "object": "model", "state": "not-loaded"}, ...]}
//   requests/NNNN.head, NNNN.body  every request the server received (also while "down"), in order
//               from 0001: the request line and headers as sent, and the body byte for byte.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/loopback_server.h"
#include "state.h"

namespace quibbet::testing {

// The HTTP side on its own: serves one state folder on a loopback port until destroyed.
class FakeLmServer {
 public:
  explicit FakeLmServer(std::string state_dir);
  // Stops at once, also while a scripted delay is running.
  FakeLmServer(const FakeLmServer&) = delete;
  FakeLmServer& operator=(const FakeLmServer&) = delete;

  int port() const { return server_.port(); }
  std::string api() const { return server_.url(); }

 private:
  std::string respond(const LoopbackRequest& request);

  const std::string dir_;
  std::mutex mu_;
  int requests_ = 0;       // guarded by mu_
  int chat_requests_ = 0;  // guarded by mu_
  LoopbackServer server_;  // last: it stops before the state its handler reads goes
};

struct LmsStep {
  std::optional<int> exit;  // the status to end with instead of LM Studio's
  long delay_ms = 0;        // how long to take first
};

struct ChatReply {
  std::optional<std::string> content;  // answered as choices[0].message.content
  int status = 200;
  long delay_ms = 0;
  std::optional<std::string> body;  // sent as is instead of a chat completion
};

struct RecordedRequest {
  std::string method, path, head, body;
};

struct LmsCall {
  std::vector<std::string> args;  // after the tool's path
  std::string cwd, path;
  std::vector<std::string> stdio;
  std::vector<int> extra_fds;
};

// A temporary home with the stand-in installed and its server running; everything is removed again
// when it goes. The server starts "down": a test sets it up, or lets `lms server start` do it.
class FakeLmStudio {
 public:
  explicit FakeLmStudio(bool install_lms = true);
  ~FakeLmStudio();
  FakeLmStudio(const FakeLmStudio&) = delete;
  FakeLmStudio& operator=(const FakeLmStudio&) = delete;

  const std::string& home() const { return home_; }
  const std::string& state_dir() const { return dir_; }
  std::string lms() const;  // where the tool is (or would be) installed
  std::string api() const { return server_->api(); }

  // What LM Studio has.
  void set_server_up(bool up);
  void add_downloaded(const std::string& model);
  void mark_loaded(const std::string& ident, const std::string& model);
  void set_source(const std::string& source, const std::string& model);
  std::map<std::string, std::string> loaded() const;  // identifier -> model

  // Scripts.
  void script_lms(const std::string& op, const std::vector<LmsStep>& steps);
  void script_chat(const std::vector<ChatReply>& replies);
  void script_models(const nlohmann::json& script);

  // Records.
  std::vector<LmsCall> lms_calls() const;
  // "start ARGS..." and "end ARGS..." for each run, in the order they happened.
  std::vector<std::string> lms_events() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> chat_requests() const;  // POST /v1/chat/completions only

 private:
  void update_state(const std::function<void(nlohmann::json&)>& change);

  std::string root_, home_, dir_;
  std::unique_ptr<FakeLmServer> server_;
};

// Installs the tool under `home` (a symlink to the built quibbet-fake-lms) and creates the state
// folder; returns the state folder.
std::string install_fake_lms(const std::string& home, bool install_tool = true);

}  // namespace quibbet::testing
