#include "fake_lmstudio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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

std::string _read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void _write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string _lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool _send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string _reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string _response(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + _reason(status) + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The n-th entry of a script list (the last one repeats); null when there is none.
json _nth(const json& list, int n) {
  if (!list.is_array() || list.empty()) return nullptr;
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
    if (!fs::is_symlink(lmstudio / "bin" / "lms", ec)) fs::create_symlink(QUIBBET_FAKE_LMS, lmstudio / "bin" / "lms");
  }
  if (!fs::exists(dir / "state.json"))
    write_json_file((dir / "state.json").string(),
                    {{"server", false}, {"downloaded", json::array()}, {"loaded", json::object()},
                     {"sources", json::object()}});
  return dir.string();
}

// ---- the server ---------------------------------------------------------------------------------

FakeLmServer::FakeLmServer(std::string state_dir) : dir_(std::move(state_dir)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeLmServer::~FakeLmServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeLmServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

bool FakeLmServer::pause(long ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void FakeLmServer::serve(int fd) {
  // Read the head, then as many body bytes as Content-Length says.
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  auto read_more = [&]() {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      int r = ::poll(&p, 1, 100);
      if (r > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
      }
    }
    return false;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;
  const std::string head = data.substr(0, head_end + 2);
  std::string body = data.substr(head_end + 4);

  std::istringstream lines(head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  std::istringstream rl(request_line);
  std::string method, path;
  rl >> method >> path;
  size_t length = 0;
  bool expect_continue = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = _lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") length = std::stoul(value);
    if (name == "expect" && _lower(value) == "100-continue") expect_continue = true;
  }
  if (expect_continue && body.size() < length && !_send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  while (body.size() < length) {
    if (!read_more()) return;
    body = data.substr(head_end + 4);
  }
  body.resize(length);

  std::string reply;
  try {
    reply = respond(method, path, head, body);
  } catch (const std::exception& e) {  // a request the stand-in cannot make sense of
    reply = _response(400, json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (!reply.empty()) _send_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
  // Let the client see the whole answer before the socket goes.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) > 0) (void)!::recv(fd, buf, sizeof buf, 0);
}

std::string FakeLmServer::respond(const std::string& method, const std::string& path, const std::string& head,
                                  const std::string& body) {
  int number, chat_number = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    number = ++requests_;
    if (method == "POST" && path == "/v1/chat/completions") chat_number = chat_requests_++;
  }
  // Record first, byte for byte, whatever happens next.
  char name[32];
  std::snprintf(name, sizeof name, "/requests/%04d", number);
  _write_file(dir_ + name + ".body", body);
  _write_file(dir_ + name + ".head", head);

  json state;
  {
    StateLock lock(dir_);
    state = read_json_file(dir_ + "/state.json", json::object());
  }
  if (!state.value("server", false)) return "";  // not started: the connection closes unanswered

  if (method == "GET" && path == "/api/v0/models") {
    const json script = read_json_file(dir_ + "/models.json", json::object());
    if (script.contains("delay_ms") && !pause(script["delay_ms"].get<long>())) return "";
    const int status = script.value("status", 200);
    if (script.contains("body")) return _response(status, script["body"].get<std::string>(), "text/plain");
    json data = json::array();
    const json loaded = state.value("loaded", json::object());
    for (const auto& [ident, model] : loaded.items())
      data.push_back({{"id", ident}, {"object", "model"}, {"model", model}, {"state", "loaded"}});
    const json downloaded = state.value("downloaded", json::array());
    for (const auto& model : downloaded)
      data.push_back({{"id", model}, {"object", "model"}, {"state", "not-loaded"}});
    const json extra = script.value("extra", json::array());
    for (const auto& entry : extra) data.push_back(entry);
    return _response(status, json{{"object", "list"}, {"data", data}}.dump());
  }

  if (method == "POST" && path == "/v1/chat/completions") {
    const json reply = _nth(read_json_file(dir_ + "/chat.json", json::array()), chat_number);
    std::optional<std::string> content;
    int status = 200;
    if (reply.is_object()) {
      if (reply.contains("delay_ms") && !pause(reply["delay_ms"].get<long>())) return "";
      status = reply.value("status", 200);
      if (reply.contains("body")) return _response(status, reply["body"].get<std::string>(), "text/plain");
      if (reply.contains("content")) content = reply["content"].get<std::string>();
    } else {
      const json request = json::parse(body, nullptr, false);
      const std::string model = request.is_object() ? request.value("model", "") : "";
      if (!request.is_object() || !state.value("loaded", json::object()).contains(model))
        return _response(404, json{{"error", "model not loaded: " + model}}.dump());
      content = request["messages"].back().value("content", "");
    }
    if (!content) return _response(status, json{{"error", "scripted failure"}}.dump());
    json completion = {{"id", "chatcmpl-" + std::to_string(number)},
                       {"object", "chat.completion"},
                       {"choices", json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", *content}}},
                                                 {"finish_reason", "stop"}}})}};
    return _response(status, completion.dump());
  }
  return _response(404, json{{"error", "no such endpoint"}}.dump());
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
  server_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string FakeLmStudio::lms() const { return home_ + "/.lmstudio/bin/lms"; }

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
    if (!fs::exists(base + ".head")) return out;
    std::istringstream head(_read_file(base + ".head"));
    RecordedRequest r;
    head >> r.method >> r.path;
    r.head = _read_file(base + ".head");
    r.body = _read_file(base + ".body");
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
