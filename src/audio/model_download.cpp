/*
 * Turns a "model" setting into a local file. A known name goes through the hub cache or a
 * download, and anything else is checked as a path. A download starts with ask_hub, which sends
 * HEAD requests to learn the commit, SHA-256, size and storage URL. download_to_cache then reuses
 * a blob that hashes right, or has fetch_range GET the bytes after the end of the .incomplete
 * file. Each GET fills a Transfer that on_body and on_progress share. Size and digests are checked
 * before place_in_cache links the blob in. usable_whisper_model also runs model_file_problem on
 * cached named models and downloads a damaged one once more after forget_cached.
 */
#include "audio/model_download.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "audio/model_check.h"
#include "audio/model_files_platform.h"
#include "net/http.h"
#include "text/utf8.h"

namespace quibbet {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A header of the response, or empty.
std::string header_value(const HttpResult& result, const std::string& name) {
  // A missing header gives an empty string, which every caller treats as "not sent".
  auto it = result.headers.find(name);
  return it == result.headers.end() ? std::string() : it->second;
}

// What every request to the hub and its storage shares.
HttpRequest hub_request(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.user_agent = "quibbet";
  request.https = true;
  request.connect_timeout = 30s;
  // A stalled connection ends the attempt instead of hanging start-up forever: under 1 KiB/s for 60 s.
  request.low_speed_bytes = 1024;
  request.low_speed_time = 60s;
  return request;
}

// scheme://host[:port] of a URL.
std::string origin(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// download_url is where the GET goes; commit (40 hex) and sha256 (64 hex) are checked before use;
// size stays -1 when no size header came.
struct HubFile {
  std::string download_url, commit, sha256;
  long long size = -1;
};

// Asks the hub about a file without following its redirect to the storage host, since the headers that
// matter (commit, hash, size) are on the hub's own answer. Relative redirects (a renamed repository)
// stay on the hub and are followed.
HubFile ask_hub(const std::string& url, const ModelFile& file) {
  std::string current = url;
  // At most five HEAD requests. A relative redirect without x-repo-commit is the hub moving the
  // repository and is followed; running out of hops throws.
  for (int hop = 0; hop < 5; ++hop) {
    HttpRequest request = hub_request(current);
    request.method = HttpMethod::head;
    request.total_timeout = 60s;
    request.keep_headers = true;
    const HttpResult answer = http_request(request);
    if (!answer.completed)
      throw std::runtime_error("cannot reach " + origin(current) + " for " + file.filename + ": " +
                               answer.error);
    const long status = answer.status;
    const std::string location = header_value(answer, "location");
    // A redirect that carries x-repo-commit is the hub's own answer pointing at storage, so it is
    // kept rather than followed.
    if (status >= 300 && status < 400 && !location.empty() && location[0] == '/' &&
        header_value(answer, "x-repo-commit").empty()) {
      current = origin(current) + location;
      continue;
    }
    // Only 200 and 3xx answers go on to be read; a 3xx reaching here has a commit header or an
    // absolute Location.
    if (status != 200 && !(status >= 300 && status < 400))
      throw std::runtime_error(file.filename + " is not available from " + origin(current) + " (HTTP " +
                               std::to_string(status) + ")");
    HubFile hub;
    hub.commit = ascii_lower(header_value(answer, "x-repo-commit"));
    std::string etag = header_value(answer, "x-linked-etag");
    if (etag.empty()) etag = header_value(answer, "etag");
    // Removes the weak prefix before the quotes, since it comes first: W/"ab12" becomes "ab12" and
    // then ab12.
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    hub.sha256 = ascii_lower(etag);
    std::string size = header_value(answer, "x-linked-size");
    // Content-Length is used only on a 200, because a 3xx answer's length describes the redirect
    // and not the file.
    if (size.empty() && status == 200) size = header_value(answer, "content-length");
    if (!size.empty()) hub.size = std::strtoll(size.c_str(), nullptr, 10);
    // An absolute Location (the storage host) becomes the download URL; otherwise the GET goes to
    // the hub URL and follows its redirects there.
    hub.download_url = (status >= 300 && !location.empty() && location[0] != '/') ? location : current;
    // Both values become directory and file names in the cache, so neither is accepted unless it
    // has the exact hex form.
    if (!is_lower_hex(hub.commit, 40))
      throw std::runtime_error("the hub gave no usable commit for " + file.filename);
    if (!is_lower_hex(hub.sha256, 64))
      throw std::runtime_error("the hub announced no SHA-256 for " + file.filename + ", so it cannot be verified");
    return hub;
  }
  throw std::runtime_error("too many redirects for " + file.filename);
}

// State of one GET, shared by the body sink and the progress callback. The file is opened only
// when the first body bytes of a 200 or 206 arrive, and the destructor closes it if an exception
// leaves early.
struct Transfer {
  fs::path path;
  std::FILE* out = nullptr;
  long long offset = 0;  // bytes already on disk when this request started
  long long total = -1;
  // Starts below zero so that a 0% report still fires once.
  int last_percent = -1;
  const DownloadProgress* progress = nullptr;
  std::string failure;
  ~Transfer() {
    if (out) std::fclose(out);
  }
};

bool write_body(Transfer& t, long status, std::string_view data) {
  if (status != 200 && status != 206) return true;  // an error page: not part of the file
  // Opening lazily means an error page never truncates a partial file that a later attempt could
  // still resume.
  if (!t.out) {
    // 206 continues the partial file; 200 means the server ignored the range: start over.
    if (status == 200) t.offset = 0;
    t.out = open_file(t.path, status == 206 ? "ab" : "wb");
    if (!t.out) {
      t.failure = "cannot write " + utf8_text(t.path) + ": " + std::strerror(errno);
      return false;
    }
  }
  // A false return reports failure to the sink's caller, with the reason kept in failure.
  if (std::fwrite(data.data(), 1, data.size(), t.out) != data.size()) {
    t.failure = "cannot write " + utf8_text(t.path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The sink and the progress report keep the reason of a failure for the message.
bool on_body(Transfer& t, long status, std::string_view data) noexcept {
  try {
    return write_body(t, status, data);
  } catch (...) {
    try {
      if (t.failure.empty()) t.failure = "out of memory";
    } catch (...) {
    }
    return false;
  }
}

bool on_progress(Transfer& t, long long now) noexcept {
  // An unknown or zero total gives no percentages, which also keeps the division below from
  // dividing by zero.
  if (t.total <= 0 || !t.progress || !*t.progress) return true;
  // now counts only this request's bytes, so the resumed offset is added. Example: offset 400, now
  // 100, total 1000 gives 50. The result is capped at 100.
  const int percent = static_cast<int>(std::min<long long>(100, (t.offset + now) * 100 / t.total));
  // Only a higher percent is reported, so each value is sent at most once per request.
  if (percent > t.last_percent) {
    t.last_percent = percent;
    try {
      (*t.progress)(percent);
    } catch (...) {
      try {
        t.failure = "the progress report failed";
      } catch (...) {
      }
      return false;
    }
  }
  return true;
}

// -1 for a missing or unreadable file; fetch_range clamps it to 0, so a missing partial means
// starting at byte 0.
long long size_on_disk(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// One GET of the rest of the blob into `partial`. Returns the HTTP status.
long fetch_range(const std::string& url, const fs::path& partial, long long total, const DownloadProgress& progress,
            const ModelFile& file) {
  Transfer t;
  t.path = partial;
  t.total = total;
  t.progress = &progress;
  t.offset = std::max(0LL, size_on_disk(partial));
  HttpRequest request = hub_request(url);
  request.max_redirects = 10;
  // Asks for the bytes after the ones already on disk.
  request.range_from = t.offset;
  request.body_sink = [&t](long status, std::string_view data) { return on_body(t, status, data); };
  request.progress = [&t](long long now) { return on_progress(t, now); };
  const HttpResult answer = http_request(request);
  // Closing here, before the checks, lets a failed final flush be reported as a write failure.
  if (t.out) {
    const bool closed = std::fclose(t.out) == 0;
    t.out = nullptr;
    if (!closed && t.failure.empty()) t.failure = "cannot write " + utf8_text(partial);
  }
  // The write failure is checked first, because it explains why the transfer stopped better than
  // the transport error does.
  if (!t.failure.empty()) throw std::runtime_error("download of " + file.filename + " failed: " + t.failure);
  if (!answer.completed) throw std::runtime_error("download of " + file.filename + " failed: " + answer.error);
  return answer.status;
}

}  // namespace

std::string hub_endpoint() {
  std::string e = environment_text("HF_ENDPOINT");
  if (e.empty()) e = "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

fs::path download_to_cache(const fs::path& cache, const ModelFile& file, const std::string& endpoint,
                           const DownloadProgress& progress) {
  // Example: ".../ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin".
  const std::string url = endpoint + "/" + file.repo + "/resolve/main/" + file.filename;
  const HubFile hub = ask_hub(url, file);

  const fs::path blobs = hub_blobs_dir(cache, file);
  fs::create_directories(blobs);
  // The partial file is named by content hash, so a resume only joins bytes of the same blob,
  // whatever the commit.
  const fs::path partial = blobs / (hub.sha256 + ".incomplete");
  // A complete blob may already be there (another file or an earlier run that stopped before linking).
  if (std::error_code ec; fs::is_regular_file(blobs / hub.sha256, ec) && file_digests(blobs / hub.sha256).sha256 == hub.sha256)
    return place_in_cache(cache, file, hub.commit, hub.sha256, blobs / hub.sha256);

  // A 416 on the first attempt means the partial file already reaches the end. At the announced
  // size it goes to verification; otherwise it is deleted and fetched once from zero. A second 416
  // throws.
  for (int attempt = 0;; ++attempt) {
    const long status = fetch_range(hub.download_url, partial, hub.size, progress, file);
    if (status == 416 && attempt == 0) {
      // Nothing left to fetch from where the partial file ends: it is complete or it is wrong.
      if (hub.size >= 0 && size_on_disk(partial) == hub.size) break;
      fs::remove(partial);
      continue;
    }
    if (status != 200 && status != 206)
      throw std::runtime_error("download of " + file.filename + " failed (HTTP " + std::to_string(status) + ")");
    break;
  }

  const long long got = size_on_disk(partial);
  // A file longer than announced can never be fixed by resuming, so it is deleted. A shorter one
  // is kept for the next attempt to continue.
  if (hub.size >= 0 && got != hub.size) {
    if (got > hub.size) fs::remove(partial);
    throw std::runtime_error("download of " + file.filename + " ended at " + std::to_string(got) + " of " +
                             std::to_string(hub.size) + " bytes");
  }
  const FileDigests digests = file_digests(partial);
  std::string mismatch;
  // The SHA-1 is compared only when one is published and the SHA-256 already matched.
  if (digests.sha256 != hub.sha256)
    mismatch = "SHA-256 " + digests.sha256 + ", the hub announced " + hub.sha256;
  else if (!file.sha1.empty() && digests.sha1 != file.sha1)
    mismatch = "SHA-1 " + digests.sha1 + ", whisper.cpp publishes " + file.sha1;
  if (!mismatch.empty()) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw std::runtime_error("download of " + file.filename + " is corrupt (" + mismatch + ")");
  }
  // Reached only after the size and both digests have matched.
  return place_in_cache(cache, file, hub.commit, hub.sha256, partial);
}

namespace {

// Looks in the cache before any network request. Progress reaches on_status as, for example,
// "downloading tiny 42%".
fs::path cached_or_download(const ModelFile& file, const std::string& label,
                             const std::function<void(const std::string&)>& on_status) {
  const fs::path cache = hub_cache_dir();
  if (auto found = find_in_cache(cache, file)) return *found;
  return download_to_cache(cache, file, hub_endpoint(), [&](int percent) {
    if (on_status) on_status("downloading " + label + " " + std::to_string(percent) + "%");
  });
}

// Takes a damaged file out of the cache: its snapshot entry and the blob behind it, so that the
// download starts from nothing rather than resume from a wrong file.
void forget_cached(const fs::path& snapshot) {
  std::error_code ec;
  // Resolved before the snapshot is removed, since a removed link cannot be followed. For a copied
  // snapshot the canonical path is the copy itself, whose folder is not "blobs", so only the
  // snapshot is removed. Errors are ignored.
  const fs::path blob = fs::canonical(snapshot, ec);
  fs::remove(snapshot, ec);
  if (!blob.empty() && blob.parent_path().filename() == "blobs") fs::remove(blob, ec);
}

}  // namespace

fs::path resolve_whisper_model(const std::string& setting, const std::function<void(const std::string&)>& on_status) {
  // Table names come first. Any other setting is a path if it has a slash or backslash, ends in
  // .bin, or exists. Example: "foo" with no such file gets the unknown-name message, while "x.bin"
  // gets "no such file".
  if (auto file = speech_model_file(setting)) return cached_or_download(*file, setting, on_status);
  std::error_code ec;
  const fs::path path = utf8_path(setting);
  const bool looks_like_path = setting.find('/') != std::string::npos || setting.find('\\') != std::string::npos ||
                               path.extension() == ".bin" || fs::exists(path, ec);
  if (!looks_like_path)
    throw std::runtime_error("unknown Whisper model '" + setting +
                             "': use tiny, base, small, medium (each also as .en), large-v1, large-v2, "
                             "large-v3, large-v3-turbo (turbo), the Parakeet model parakeet-tdt-0.6b-v3, or the path "
                             "of a ggml model file");
  if (!fs::is_regular_file(path, ec))
    throw std::runtime_error("cannot read the Whisper model file '" + setting + "': " +
                             (fs::exists(path, ec) ? "not a file" : "no such file"));
  // Opening the file is the readability test; errno gives the reason shown.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the Whisper model file '" + setting + "': " + std::strerror(errno));
  return path;
}

fs::path usable_whisper_model(const std::string& setting, const std::function<void(const std::string&)>& on_status) {
  const fs::path path = resolve_whisper_model(setting, on_status);
  const std::optional<ModelFile> file = speech_model_file(setting);
  // Only cached named models are checked, and at most one new download is tried.
  if (!file) return path;  // the user's own file: the loader says what is wrong with it
  const std::optional<std::string> problem = model_file_problem(path);
  if (!problem) return path;
  const std::string damaged = "the cached model file " + utf8_text(path) + " " + *problem;
  std::fprintf(stderr, "quibbet: %s: fetching it again\n", damaged.c_str());
  forget_cached(path);
  try {
    return cached_or_download(*file, setting, on_status);
  } catch (const std::exception& e) {
    throw std::runtime_error(damaged + ", and fetching it again failed: " + e.what());
  }
}

fs::path resolve_vad_model(const std::function<void(const std::string&)>& on_status) {
  return cached_or_download(vad_model_file(), "silero-v6.2.0", on_status);
}

}  // namespace quibbet
