/*
 * Stands in for LM Studio in tests by keeping all state and scripts as JSON files in one folder
 * under a temporary home. state.json says whether the server is up and which models are
 * downloaded, loaded or mapped to sources. models.json, chat.json and lms.json hold scripted
 * answers, and each HTTP request is stored byte for byte under requests/. FakeLmServer rereads
 * these files on every request, while FakeLmStudio edits them under StateLock and reads back what
 * was recorded, so a change applies from the next request on.
 */
#include "fake_lmstudio.h"

#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace quibbet::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Reason phrases for the statuses used here; any other status gets the word "Status", as in "503
// Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string response(int status, const std::string& body, const std::string& type = "application/json") {
  return http_answer(std::to_string(status) + " " + reason(status), "Content-Type: " + type + "\r\n", body);
}

// The n-th entry of a script list (the last one repeats); null when there is none.
json nth(const json& list, int n) {
  if (!list.is_array() || list.empty()) return nullptr;
  // Past the end, the last entry repeats: with two entries, n = 5 picks index min(5, 1) = 1.
  return list[std::min<size_t>(static_cast<size_t>(n), list.size() - 1)];
}

}  // namespace

std::string install_fake_lms(const std::string& home, bool install_tool) {
  const fs::path lmstudio = fs::path(home) / ".lmstudio";
  const fs::path dir = lmstudio / "fake-lmstudio";
  fs::create_directories(dir / "requests");
  if (install_tool) {
    fs::create_directories(lmstudio / "bin");
    std::error_code ec;
    // Linked only when no symlink is there yet, so a second install into the same home does not
    // fail on an existing link.
    if (!fs::is_symlink(lmstudio / "bin" / "lms", ec)) fs::create_symlink(QUIBBET_FAKE_LMS, lmstudio / "bin" / "lms");
  }
  // An existing state.json is kept; a new one starts with the server down and nothing downloaded,
  // loaded or sourced.
  if (!fs::exists(dir / "state.json"))
    write_json_file((dir / "state.json").string(),
                    {{"server", false}, {"downloaded", json::array()}, {"loaded", json::object()},
                     {"sources", json::object()}});
  return dir.string();
}

// ---- the server ---------------------------------------------------------------------------------

FakeLmServer::FakeLmServer(std::string state_dir)
    : dir_(std::move(state_dir)), server_([this](const LoopbackRequest& request) {
        try {
          return respond(request);
        } catch (const std::exception& e) {  // a request the stand-in cannot make sense of
          // Any exception from respond, such as a chat body without messages, becomes a 400 that
          // carries the message; the replace handler keeps dump from throwing again on invalid
          // UTF-8 in it.
          return response(400, json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace));
        }
      }) {}

std::string FakeLmServer::respond(const LoopbackRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const std::string& body = request.body;
  int number, chat_number = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both counters move under mu_ because each connection runs on its own thread: requests are
    // numbered from 1 for the recorded files, and chat requests from 0 to index the chat script.
    number = ++requests_;
    if (method == "POST" && path == "/v1/chat/completions") chat_number = chat_requests_++;
  }
  // Record first, byte for byte, whatever happens next.
  char name[32];
  std::snprintf(name, sizeof name, "/requests/%04d", number);
  // The body is written before the head, so a request whose head file exists already has its body
  // file.
  write_file(dir_ + name + ".body", body);
  write_file(dir_ + name + ".head", request.head);

  json state;
  {
    StateLock lock(dir_);
    state = read_json_file(dir_ + "/state.json", json::object());
  }
  if (!state.value("server", false)) return "";  // not started: the connection closes unanswered

  if (method == "GET" && path == "/api/v0/models") {
    const json script = read_json_file(dir_ + "/models.json", json::object());
    // A scripted delay runs through pause(); if the server stops in the meantime, the connection
    // closes unanswered.
    if (script.contains("delay_ms") && !server_.pause(std::chrono::milliseconds(script["delay_ms"].get<long>()))) return "";
    const int status = script.value("status", 200);
    if (script.contains("body")) return response(status, script["body"].get<std::string>(), "text/plain");
    json data = json::array();
    const json loaded = state.value("loaded", json::object());
    // Without a scripted body, the list is built from state: loaded models first, then downloaded
    // ones marked not-loaded, then the script's extra entries as given.
    for (const auto& [ident, model] : loaded.items())
      data.push_back({{"id", ident}, {"object", "model"}, {"model", model}, {"state", "loaded"}});
    const json downloaded = state.value("downloaded", json::array());
    for (const auto& model : downloaded)
      data.push_back({{"id", model}, {"object", "model"}, {"state", "not-loaded"}});
    const json extra = script.value("extra", json::array());
    for (const auto& entry : extra) data.push_back(entry);
    return response(status, json{{"object", "list"}, {"data", data}}.dump());
  }

  if (method == "POST" && path == "/v1/chat/completions") {
    const json reply = nth(read_json_file(dir_ + "/chat.json", json::array()), chat_number);
    std::optional<std::string> content;
    int status = 200;
    // With a chat script entry, its delay, status and body or content decide the answer; an entry
    // with neither body nor content leaves content empty and yields the scripted-failure error
    // with its status, even 200.
    if (reply.is_object()) {
      if (reply.contains("delay_ms") && !server_.pause(std::chrono::milliseconds(reply["delay_ms"].get<long>()))) return "";
      status = reply.value("status", 200);
      if (reply.contains("body")) return response(status, reply["body"].get<std::string>(), "text/plain");
      if (reply.contains("content")) content = reply["content"].get<std::string>();
    } else {
      // With no script, the answer echoes the content of the last message, but only for a model
      // that state.json lists as loaded; anything else, including a body that is not a JSON
      // object, gets 404.
      const json asked = json::parse(body, nullptr, false);
      const std::string model = asked.is_object() ? asked.value("model", "") : "";
      if (!asked.is_object() || !state.value("loaded", json::object()).contains(model))
        return response(404, json{{"error", "model not loaded: " + model}}.dump());
      content = asked["messages"].back().value("content", "");
    }
    if (!content) return response(status, json{{"error", "scripted failure"}}.dump());
    // The completion id carries the overall request number, so the third request of any kind gives
    // "chatcmpl-3".
    json completion = {{"id", "chatcmpl-" + std::to_string(number)},
                       {"object", "chat.completion"},
                       {"choices", json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", *content}}},
                                                 {"finish_reason", "stop"}}})}};
    return response(status, completion.dump());
  }
  return response(404, json{{"error", "no such endpoint"}}.dump());
}

// ---- the whole stand-in -------------------------------------------------------------------------

FakeLmStudio::FakeLmStudio(bool install_lms) {
  std::string pattern = (fs::temp_directory_path() / "quibbet-lmstudio-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  home_ = root_ + "/home";
  fs::create_directories(home_);
  dir_ = install_fake_lms(home_, install_lms);
  server_ = std::make_unique<FakeLmServer>(dir_);
}

FakeLmStudio::~FakeLmStudio() {
  // The server goes first, so its connection threads are joined before the folder they write
  // requests into is removed; removal errors are ignored.
  server_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string FakeLmStudio::lms() const { return home_ + "/.lmstudio/bin/lms"; }

// The read, the change and the write all happen under one StateLock, so an update does not
// interleave with other holders of that lock on this folder.
void FakeLmStudio::update_state(const std::function<void(json&)>& change) {
  StateLock lock(dir_);
  json state = read_json_file(dir_ + "/state.json", json::object());
  change(state);
  write_json_file(dir_ + "/state.json", state);
}

void FakeLmStudio::set_server_up(bool up) {
  update_state([&](json& s) { s["server"] = up; });
}

void FakeLmStudio::add_downloaded(const std::string& model) {
  update_state([&](json& s) { s["downloaded"].push_back(model); });
}

void FakeLmStudio::mark_loaded(const std::string& ident, const std::string& model) {
  update_state([&](json& s) { s["loaded"][ident] = model; });
}

void FakeLmStudio::set_source(const std::string& source, const std::string& model) {
  update_state([&](json& s) { s["sources"][source] = model; });
}

std::map<std::string, std::string> FakeLmStudio::loaded() const {
  StateLock lock(dir_);
  std::map<std::string, std::string> out;
  const json loaded = read_json_file(dir_ + "/state.json", json::object()).value("loaded", json::object());
  for (const auto& [ident, model] : loaded.items()) out[ident] = model.get<std::string>();
  return out;
}

// Merges into lms.json: only `op` is replaced and the steps of other operations stay; a step
// without an exit gets no exit key.
void FakeLmStudio::script_lms(const std::string& op, const std::vector<LmsStep>& steps) {
  StateLock lock(dir_);
  json script = read_json_file(dir_ + "/lms.json", json::object());
  json list = json::array();
  for (const auto& s : steps) {
    json step = {{"delay_ms", s.delay_ms}};
    if (s.exit) step["exit"] = *s.exit;
    list.push_back(step);
  }
  script[op] = list;
  write_json_file(dir_ + "/lms.json", script);
}

// Replaces the whole chat script; entries are used in the order the chat requests arrive, and the
// last one repeats.
void FakeLmStudio::script_chat(const std::vector<ChatReply>& replies) {
  json list = json::array();
  for (const auto& r : replies) {
    json reply = {{"status", r.status}, {"delay_ms", r.delay_ms}};
    if (r.content) reply["content"] = *r.content;
    if (r.body) reply["body"] = *r.body;
    list.push_back(reply);
  }
  StateLock lock(dir_);
  write_json_file(dir_ + "/chat.json", list);
}

void FakeLmStudio::script_models(const json& script) {
  StateLock lock(dir_);
  write_json_file(dir_ + "/models.json", script);
}

std::vector<LmsCall> FakeLmStudio::lms_calls() const {
  StateLock lock(dir_);
  std::vector<LmsCall> calls;
  std::ifstream in(dir_ + "/calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const json c = json::parse(line, nullptr, false);
    // Lines that are not JSON objects parse to a discarded value and are skipped, as are events
    // other than start.
    if (!c.is_object() || c.value("event", "") != "start") continue;
    calls.push_back({c.value("args", std::vector<std::string>{}), c.value("cwd", ""), c.value("path", ""),
                     c.value("stdio", std::vector<std::string>{}), c.value("extra_fds", std::vector<int>{})});
  }
  return calls;
}

std::vector<std::string> FakeLmStudio::lms_events() const {
  StateLock lock(dir_);
  std::vector<std::string> events;
  std::ifstream in(dir_ + "/calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const json c = json::parse(line, nullptr, false);
    if (!c.is_object() || !c.contains("args")) continue;
    // Each line with args becomes its event name followed by the args, so start with args load and
    // m gives "start load m"; a missing event name shows as "?".
    std::string e = c.value("event", "?");
    for (const auto& a : c["args"]) e += " " + a.get<std::string>();
    events.push_back(e);
  }
  return events;
}

std::vector<RecordedRequest> FakeLmStudio::requests() const {
  std::vector<RecordedRequest> out;
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/requests/%04d", n);
    const std::string base = dir_ + name;
    // Stops at the first number without a head file; the method and path are the first two words
    // of the stored head.
    if (!fs::exists(base + ".head")) return out;
    std::istringstream head(read_file(base + ".head"));
    RecordedRequest r;
    head >> r.method >> r.path;
    r.head = read_file(base + ".head");
    r.body = read_file(base + ".body");
    out.push_back(std::move(r));
  }
}

std::vector<RecordedRequest> FakeLmStudio::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == "POST" && r.path == "/v1/chat/completions") out.push_back(std::move(r));
  return out;
}

}  // namespace quibbet::testing
