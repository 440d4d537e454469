// A loopback HTTP server that answers like the Hugging Face hub for file downloads: HEAD on
// /<repo>/resolve/main/<file> gives the commit, the SHA-256 (X-Linked-Etag) and the size, and
// redirects to a storage URL; GET there serves the bytes, with ranges. Each file can be told to
// misbehave (cut the first transfer short, ignore ranges, announce wrong or no hashes).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/loopback_server.h"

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

  HubServer() : server_([this](const LoopbackRequest& r) { return handle(r); }) {}

  std::string endpoint() const { return server_.url(); }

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
  std::string handle(const LoopbackRequest& request) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    std::optional<size_t> range;
    if (auto value = request.header("range"); value && value->rfind("bytes=", 0) == 0)
      range = std::stoul(value->substr(6));

    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(method + " " + path + (range ? " bytes=" + std::to_string(*range) + "-" : ""));
    const auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
      return http_answer(status, headers, body, method == "HEAD");
    };

    if (auto r = renames_.find(path); r != renames_.end()) return reply("307 Temporary Redirect", "Location: " + r->second + "\r\n", "");
    if (path.rfind("/cdn/", 0) == 0) {
      auto it = files_.find(path.substr(4));
      if (it == files_.end()) return reply("404 Not Found", "", "no such blob");
      File& f = it->second;
      const bool first = ++gets_[path] == 1;
      if (first && f.cut_first_get_after != std::string::npos) {
        std::string whole = reply("200 OK", "", f.body);
        whole.resize(whole.size() - (f.body.size() - std::min(f.cut_first_get_after, f.body.size())));
        return whole;  // hang up mid-transfer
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
    return reply("302 Found", headers, "");
  }

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> renames_;
  std::map<std::string, int> gets_;
  std::vector<std::string> requests_;
  LoopbackServer server_;  // last: it stops before the state its handler reads goes
};

}  // namespace quibbet::testing
