// A loopback HTTP server that answers like the Hugging Face hub for file downloads: HEAD on
// /<repo>/resolve/main/<file> gives the commit, the SHA-256 (X-Linked-Etag) and the size, and
// redirects to a storage URL; GET there serves the bytes, with ranges. Each file can be told to
// misbehave (cut the first transfer short, ignore ranges, announce wrong or no hashes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quibbet::testing {

class HubServer {
 public:
  struct File {
    std::string body;
    std::string commit;            // X-Repo-Commit
    std::optional<std::string> sha256;  // X-Linked-Etag (quoted); none: the header is left out
    bool ignore_range = false;     // answer every GET with the whole file (200)
    size_t cut_first_get_after = std::string::npos;  // first GET: promise everything, send this much, hang up
    int head_status = 302;         // 302 redirects to storage; anything else is answered as it is
  };

  HubServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HubServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves `file` at /<repo>/resolve/main/<name>. `renamed_from`, when given, is an old repository name
  // whose URLs redirect (relatively, as the hub does) to this one.
  void add(const std::string& repo, const std::string& name, File file, const std::string& renamed_from = "") {
    std::lock_guard<std::mutex> lock(mu_);
    files_["/" + repo + "/resolve/main/" + name] = std::move(file);
    if (!renamed_from.empty())
      renames_["/" + renamed_from + "/resolve/main/" + name] = "/" + repo + "/resolve/main/" + name;
  }

  // "METHOD path [range]" of every request so far.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  static void send_all(int c, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void handle(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string method = request.substr(0, request.find(' '));
    const size_t path_start = method.size() + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    std::optional<size_t> range;
    if (auto at = request.find("\r\nRange: bytes="); at != std::string::npos)
      range = std::stoul(request.substr(at + std::strlen("\r\nRange: bytes=")));

    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(method + " " + path + (range ? " bytes=" + std::to_string(*range) + "-" : ""));
    const auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
      send_all(c, "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + (method == "HEAD" ? "" : body));
    };

    if (auto r = renames_.find(path); r != renames_.end()) return reply("307 Temporary Redirect", "Location: " + r->second + "\r\n", "");
    if (path.rfind("/cdn/", 0) == 0) {
      auto it = files_.find(path.substr(4));
      if (it == files_.end()) return reply("404 Not Found", "", "no such blob");
      File& f = it->second;
      const bool first = ++gets_[path] == 1;
      if (first && f.cut_first_get_after != std::string::npos) {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        f.body.substr(0, f.cut_first_get_after));
        return;  // hang up mid-transfer
      }
      if (range && !f.ignore_range) {
        if (*range >= f.body.size())
          return reply("416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(f.body.size()) + "\r\n", "");
        return reply("206 Partial Content",
                     "Content-Range: bytes " + std::to_string(*range) + "-" + std::to_string(f.body.size() - 1) + "/" +
                         std::to_string(f.body.size()) + "\r\n",
                     f.body.substr(*range));
      }
      return reply("200 OK", "", f.body);
    }
    auto it = files_.find(path);
    if (it == files_.end()) return reply("404 Not Found", "X-Error-Code: EntryNotFound\r\n", "Entry not found");
    const File& f = it->second;
    if (f.head_status != 302) return reply(std::to_string(f.head_status) + " Whatever", "", "");
    std::string headers = "X-Repo-Commit: " + f.commit + "\r\nX-Linked-Size: " + std::to_string(f.body.size()) +
                          "\r\nETag: \"0123456789abcdef0123456789abcdef01234567\"\r\nLocation: " + endpoint() + "/cdn" +
                          path + "\r\n";
    if (f.sha256) headers += "X-Linked-Etag: \"" + *f.sha256 + "\"\r\n";
    reply("302 Found", headers, "");
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> renames_;
  std::map<std::string, int> gets_;
  std::vector<std::string> requests_;
};

}  // namespace quibbet::testing
