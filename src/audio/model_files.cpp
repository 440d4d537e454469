/*
 * Maps model names to hub files and manages the hub cache layout:
 * models--owner--name/blobs/<sha256>, snapshots/<commit>/<filename> (a link to
 * ../../blobs/<sha256>, or a copy), and refs/main holding the commit. Downloads use libcurl
 * directly. _ask_hub makes HEAD requests with _on_header collecting the headers, then _fetch does
 * one ranged GET with _on_body and _on_progress sharing a Transfer. download_to_cache checks size
 * and digests before place_in_cache moves the blob in, writes the snapshot and updates refs/main
 * last. find_in_cache reads that ref back and returns the snapshot.
 */
#include "audio/model_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>

#include "audio/model_files_platform.h"

namespace quibbet {
namespace fs = std::filesystem;

namespace {

// sha1 is empty where no digest is known; download_to_cache then checks the SHA-256 only.
struct Published {
  const char* name;
  const char* filename;
  const char* sha1;
};

// The files of the ggerganov/whisper.cpp repository on the hub: the q8_0 file where one is published,
// else the plain one. whisper.cpp's models/README.md lists SHA-1s for the plain files only.
constexpr Published WHISPER_MODELS[] = {
    {"tiny", "ggml-tiny-q8_0.bin", ""},
    {"tiny.en", "ggml-tiny.en.bin", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"base", "ggml-base-q8_0.bin", ""},
    {"base.en", "ggml-base.en.bin", "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"small", "ggml-small-q8_0.bin", ""},
    {"small.en", "ggml-small.en.bin", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"medium", "ggml-medium-q8_0.bin", ""},
    {"medium.en", "ggml-medium.en.bin", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
    {"large-v1", "ggml-large-v1.bin", "b1caaf735c4cc1429223d5a74f0f4d0b9b59a299"},
    {"large-v2", "ggml-large-v2-q8_0.bin", ""},
    {"large-v3", "ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"large-v3-turbo", "ggml-large-v3-turbo-q8_0.bin", ""},
    {"turbo", "ggml-large-v3-turbo-q8_0.bin", ""},
};
constexpr char WHISPER_REPO[] = "ggerganov/whisper.cpp";

// Exact length and lower-case hex only. Upper-case input fails, so callers lower hub values first;
// for example _is_hex("AB", 2) is false.
bool _is_hex(std::string_view s, size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

std::string _lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Example: "  abc\r\n" becomes "abc"; an all-whitespace string becomes empty.
std::string _trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::string _env(const char* name) { return environment_text(name); }

// Every '/' becomes "--": "ggerganov/whisper.cpp" gives "models--ggerganov--whisper.cpp".
// Restarting the search from the beginning is fine, since "--" adds no '/'.
fs::path _repo_dir(const fs::path& cache, const ModelFile& file) {
  std::string folder = "models--" + file.repo;
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/')) folder.replace(at, 1, "--");
  return cache / folder;
}

// ---- HTTP -------------------------------------------------------------------------------------------

void _curl_init() {
  // call_once runs libcurl's global setup a single time, even when several threads start
  // downloads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and throws when libcurl cannot create it. Copying is deleted so the handle
// is cleaned up once.
struct Curl {
  CURL* handle;
  Curl() : handle(curl_easy_init()) {
    if (!handle) throw std::runtime_error("libcurl could not start");
  }
  ~Curl() { curl_easy_cleanup(handle); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
};

// Headers of the last response seen (a redirect's headers are replaced by the next response's).
struct Headers {
  std::map<std::string, std::string> values;
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// The libcurl callbacks below let no exception unwind through libcurl's C frames: a failure ends
// the transfer (returning less than was offered, or non-zero from the progress callback).
size_t _on_header(char* data, size_t size, size_t count, void* user) noexcept {
  // Each status line starts a new header set, so the headers of a 3xx or interim response do not
  // mix with the final one. Names are lower-cased and values trimmed: "Content-Length: 42\r\n" is
  // stored as "content-length" = "42". A line without a colon, such as the blank last line, is
  // skipped; a repeated name keeps its last value.
  auto* headers = static_cast<Headers*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      headers->values.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers->values[_lower(std::string(line.substr(0, colon)))] = _trim(line.substr(colon + 1));
    }
  } catch (...) {
    // Returning less than the line's size makes libcurl end the transfer.
    return 0;
  }
  return size * count;
}

void _common_options(CURL* c, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quibbet");
  // Only http and https are allowed, for redirects as well.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled connection ends the attempt instead of hanging start-up forever: under 1 KiB/s for 60 s.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when downloads run
  // off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

// scheme://host[:port] of a URL.
std::string _origin(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

struct HubFile {
  std::string download_url, commit, sha256;
  long long size = -1;
};

// Asks the hub about a file without following its redirect to the storage host, since the headers that
// matter (commit, hash, size) are on the hub's own answer. Relative redirects (a renamed repository)
// stay on the hub and are followed.
HubFile _ask_hub(const std::string& url, const ModelFile& file) {
  std::string current = url;
  for (int hop = 0; hop < 5; ++hop) {
    // A new handle and header set on every hop, so no header from an earlier hop survives.
    Curl curl;
    Headers headers;
    _common_options(curl.handle, current);
    curl_easy_setopt(curl.handle, CURLOPT_NOBODY, 1L);
    // Not following redirects keeps the hub's headers; the storage host's headers would replace
    // them.
    curl_easy_setopt(curl.handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION, _on_header);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &headers);
    // libcurl's detailed message is used when it wrote one, else the generic text for the code.
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(curl.handle);
    if (rc != CURLE_OK)
      throw std::runtime_error("cannot reach " + _origin(current) + " for " + file.filename + ": " +
                               (*error ? error : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    const std::string location = headers.get("location");
    if (status >= 300 && status < 400 && !location.empty() && location[0] == '/' &&
        headers.get("x-repo-commit").empty()) {
      current = _origin(current) + location;
      continue;
    }
    if (status != 200 && !(status >= 300 && status < 400))
      throw std::runtime_error(file.filename + " is not available from " + _origin(current) + " (HTTP " +
                               std::to_string(status) + ")");
    HubFile hub;
    hub.commit = _lower(headers.get("x-repo-commit"));
    std::string etag = headers.get("x-linked-etag");
    if (etag.empty()) etag = headers.get("etag");
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    hub.sha256 = _lower(etag);
    std::string size = headers.get("x-linked-size");
    if (size.empty() && status == 200) size = headers.get("content-length");
    if (!size.empty()) hub.size = std::strtoll(size.c_str(), nullptr, 10);
    hub.download_url = (status >= 300 && !location.empty() && location[0] != '/') ? location : current;
    if (!_is_hex(hub.commit, 40))
      throw std::runtime_error("the hub gave no usable commit for " + file.filename);
    if (!_is_hex(hub.sha256, 64))
      throw std::runtime_error("the hub announced no SHA-256 for " + file.filename + ", so it cannot be verified");
    return hub;
  }
  throw std::runtime_error("too many redirects for " + file.filename);
}

struct Transfer {
  // Kept so the write callback can ask for the response code of the answer the bytes belong to.
  CURL* handle = nullptr;
  fs::path path;
  std::FILE* out = nullptr;
  long long offset = 0;  // bytes already on disk when this request started
  long long total = -1;
  int last_percent = -1;
  const DownloadProgress* progress = nullptr;
  std::string failure;
  ~Transfer() {
    if (out) std::fclose(out);
  }
};

size_t _write_body(Transfer* t, char* data, size_t size, size_t count) {
  long status = 0;
  // Asked for each chunk: with redirects followed, the bodies of 3xx answers arrive here too and
  // are skipped.
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 206) return size * count;  // an error page: not part of the file
  if (!t->out) {
    // 206 continues the partial file; 200 means the server ignored the range: start over.
    if (status == 200) t->offset = 0;
    t->out = open_file(t->path, status == 206 ? "ab" : "wb");
    if (!t->out) {
      t->failure = "cannot write " + utf8_text(t->path) + ": " + std::strerror(errno);
      return 0;
    }
  }
  if (std::fwrite(data, size, count, t->out) != count) {
    t->failure = "cannot write " + utf8_text(t->path) + ": " + std::strerror(errno);
    return 0;
  }
  return size * count;
}

size_t _on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return _write_body(t, data, size, count);
  } catch (...) {
    try {
      if (t->failure.empty()) t->failure = "out of memory";
    } catch (...) {
    }
    return 0;
  }
}

// dlnow counts only this request's bytes, so offset is added. A non-zero return makes libcurl
// abort the transfer.
int _on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->total <= 0 || !t->progress || !*t->progress) return 0;
  const int percent = static_cast<int>(std::min<long long>(100, (t->offset + now) * 100 / t->total));
  if (percent > t->last_percent) {
    t->last_percent = percent;
    try {
      (*t->progress)(percent);
    } catch (...) {
      try {
        t->failure = "the progress report failed";
      } catch (...) {
      }
      return 1;
    }
  }
  return 0;
}

long long _file_size(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// One GET of the rest of the blob into `partial`. Returns the HTTP status.
long _fetch(const std::string& url, const fs::path& partial, long long total, const DownloadProgress& progress,
            const ModelFile& file) {
  Curl curl;
  Transfer t;
  t.handle = curl.handle;
  t.path = partial;
  t.total = total;
  t.progress = &progress;
  t.offset = std::max(0LL, _file_size(partial));
  _common_options(curl.handle, url);
  curl_easy_setopt(curl.handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, _on_body);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, _on_progress);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &t);
  // Sent as "12345-" (open-ended) and only when some bytes exist, so a fresh download is a plain
  // GET.
  const std::string range = std::to_string(t.offset) + "-";
  if (t.offset > 0) curl_easy_setopt(curl.handle, CURLOPT_RANGE, range.c_str());
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl.handle);
  if (t.out) {
    const bool closed = std::fclose(t.out) == 0;
    t.out = nullptr;
    if (!closed && t.failure.empty()) t.failure = "cannot write " + utf8_text(partial);
  }
  if (!t.failure.empty()) throw std::runtime_error("download of " + file.filename + " failed: " + t.failure);
  if (rc != CURLE_OK)
    throw std::runtime_error("download of " + file.filename + " failed: " + (*error ? error : curl_easy_strerror(rc)));
  long status = 0;
  // The code of the last response, after redirects; download_to_cache treats 416 separately.
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// Exact, case-sensitive match. "turbo" and "large-v3-turbo" name the same file.
std::optional<ModelFile> whisper_model_file(std::string_view name) {
  for (const auto& m : WHISPER_MODELS)
    if (name == m.name) return ModelFile{WHISPER_REPO, m.filename, m.sha1};
  return std::nullopt;
}

ModelFile vad_model_file() { return {"ggml-org/whisper-vad", "ggml-silero-v6.2.0.bin", ""}; }

// Takes the first setting found: HF_HUB_CACHE as it is, HF_HOME plus "hub", XDG_CACHE_HOME plus
// "huggingface/hub", then ~/.cache/huggingface/hub. Example: HF_HOME=/data/hf gives /data/hf/hub.
fs::path hub_cache_dir() {
  if (auto v = _env("HF_HUB_CACHE"); !v.empty()) return utf8_path(v);
  if (auto v = _env("HF_HOME"); !v.empty()) return utf8_path(v) / "hub";
  if (auto v = _env("XDG_CACHE_HOME"); !v.empty()) return utf8_path(v) / "huggingface" / "hub";
  const std::string home = cache_home_folder();
  if (home.empty()) throw std::runtime_error("no home folder for the model cache (set HF_HUB_CACHE)");
  return utf8_path(home) / ".cache" / "huggingface" / "hub";
}

std::string hub_endpoint() {
  std::string e = _env("HF_ENDPOINT");
  if (e.empty()) e = "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// refs/main decides the snapshot. Its first line is trimmed and must be 40 lower-case hex
// characters, and a missing ref, a bad commit or a missing file all give nothing.
std::optional<fs::path> find_in_cache(const fs::path& cache, const ModelFile& file) {
  const fs::path repo = _repo_dir(cache, file);
  std::ifstream ref(repo / "refs" / "main");
  std::string commit;
  if (!ref || !std::getline(ref, commit)) return std::nullopt;
  commit = _trim(commit);
  if (!_is_hex(commit, 40)) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / commit / file.filename;
  std::error_code ec;
  if (!fs::is_regular_file(snapshot, ec)) return std::nullopt;  // follows the link: a dangling one is no file
  return snapshot;
}

// Reads in 1 MiB pieces. The last, shorter read sets failbit but still reports its count, so those
// bytes are hashed before the loop ends. Only a real read error throws.
FileDigests file_digests(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8_text(path));
  Digester digests;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    digests.update(buf.data(), n);
  }
  if (in.bad()) throw std::runtime_error("cannot read " + utf8_text(path));
  return digests.finish();
}

fs::path place_in_cache(const fs::path& cache, const ModelFile& file, const std::string& commit,
                        const std::string& sha256, const fs::path& blob) {
  if (!_is_hex(commit, 40) || !_is_hex(sha256, 64))
    throw std::invalid_argument("commit and SHA-256 must be lower-case hex");
  const fs::path repo = _repo_dir(cache, file);
  const fs::path blob_path = repo / "blobs" / sha256;
  const fs::path snapshot_dir = repo / "snapshots" / commit;
  // Directories are created before the rename and the link, because both need them in place.
  fs::create_directories(blob_path.parent_path());
  fs::create_directories(snapshot_dir);
  fs::create_directories(repo / "refs");
  // A reused blob is already at blobs/<sha256>, and the comparison skips renaming it onto itself.
  if (fs::absolute(blob) != fs::absolute(blob_path)) fs::rename(blob, blob_path);

  const fs::path snapshot = snapshot_dir / file.filename;
  std::error_code ec;
  // The old entry is removed first, because create_symlink fails when the name exists.
  fs::remove(snapshot, ec);
  fs::create_symlink(fs::path("..") / ".." / "blobs" / sha256, snapshot, ec);
  if (ec) fs::copy_file(blob_path, snapshot, fs::copy_options::overwrite_existing);  // no links here (Windows)

  // refs/main last, replaced in one step: until then a reader finds the previous state.
  const fs::path ref = repo / "refs" / "main";
  const fs::path ref_tmp = repo / "refs" / "main.tmp";
  {
    std::ofstream out(ref_tmp, std::ios::trunc);
    out << commit;
    if (!out) throw std::runtime_error("cannot write " + utf8_text(ref_tmp));
  }
  // The rename replaces refs/main in one step, so find_in_cache sees either the old commit or the
  // new one.
  fs::rename(ref_tmp, ref);
  return snapshot;
}

fs::path download_to_cache(const fs::path& cache, const ModelFile& file, const std::string& endpoint,
                           const DownloadProgress& progress) {
  // libcurl's global setup has to run before the first easy handle is created.
  _curl_init();
  const std::string url = endpoint + "/" + file.repo + "/resolve/main/" + file.filename;
  const HubFile hub = _ask_hub(url, file);

  const fs::path blobs = _repo_dir(cache, file) / "blobs";
  fs::create_directories(blobs);
  const fs::path partial = blobs / (hub.sha256 + ".incomplete");
  // A complete blob may already be there (another file or an earlier run that stopped before linking).
  if (std::error_code ec; fs::is_regular_file(blobs / hub.sha256, ec) && file_digests(blobs / hub.sha256).sha256 == hub.sha256)
    return place_in_cache(cache, file, hub.commit, hub.sha256, blobs / hub.sha256);

  for (int attempt = 0;; ++attempt) {
    // A 416 on the first attempt is handled below: the partial file is accepted at the announced
    // size, otherwise deleted and fetched once more from zero.
    const long status = _fetch(hub.download_url, partial, hub.size, progress, file);
    if (status == 416 && attempt == 0) {
      // Nothing left to fetch from where the partial file ends: it is complete or it is wrong.
      if (hub.size >= 0 && _file_size(partial) == hub.size) break;
      fs::remove(partial);
      continue;
    }
    if (status != 200 && status != 206)
      throw std::runtime_error("download of " + file.filename + " failed (HTTP " + std::to_string(status) + ")");
    break;
  }

  const long long got = _file_size(partial);
  // A longer file is deleted because resuming cannot shorten it; a shorter one stays for the next
  // run to continue.
  if (hub.size >= 0 && got != hub.size) {
    if (got > hub.size) fs::remove(partial);
    throw std::runtime_error("download of " + file.filename + " ended at " + std::to_string(got) + " of " +
                             std::to_string(hub.size) + " bytes");
  }
  const FileDigests digests = file_digests(partial);
  std::string mismatch;
  // The hub's SHA-256 is checked first, and the published SHA-1 only when the file has one.
  if (digests.sha256 != hub.sha256)
    mismatch = "SHA-256 " + digests.sha256 + ", the hub announced " + hub.sha256;
  else if (!file.sha1.empty() && digests.sha1 != file.sha1)
    mismatch = "SHA-1 " + digests.sha1 + ", whisper.cpp publishes " + file.sha1;
  if (!mismatch.empty()) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw std::runtime_error("download of " + file.filename + " is corrupt (" + mismatch + ")");
  }
  return place_in_cache(cache, file, hub.commit, hub.sha256, partial);
}

namespace {

fs::path _cached_or_download(const ModelFile& file, const std::string& label,
                             const std::function<void(const std::string&)>& on_status) {
  // A snapshot found through refs/main is returned without any network request.
  const fs::path cache = hub_cache_dir();
  if (auto found = find_in_cache(cache, file)) return *found;
  return download_to_cache(cache, file, hub_endpoint(), [&](int percent) {
    if (on_status) on_status("downloading " + label + " " + std::to_string(percent) + "%");
  });
}

}  // namespace

fs::path resolve_whisper_model(const std::string& setting, const std::function<void(const std::string&)>& on_status) {
  // Table names come first. Other settings count as paths when they hold a slash or backslash, end
  // in .bin, or exist, and anything else is an unknown name.
  if (auto file = whisper_model_file(setting)) return _cached_or_download(*file, setting, on_status);
  std::error_code ec;
  const fs::path path = utf8_path(setting);
  const bool looks_like_path = setting.find('/') != std::string::npos || setting.find('\\') != std::string::npos ||
                               path.extension() == ".bin" || fs::exists(path, ec);
  if (!looks_like_path)
    throw std::runtime_error("unknown Whisper model '" + setting +
                             "': use tiny, base, small, medium (each also as .en), large-v1, large-v2, "
                             "large-v3, large-v3-turbo (turbo), or the path of a ggml model file");
  if (!fs::is_regular_file(path, ec))
    throw std::runtime_error("cannot read the Whisper model file '" + setting + "': " +
                             (fs::exists(path, ec) ? "not a file" : "no such file"));
  // Opening the file checks that it can be read, and errno supplies the reason in the message.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the Whisper model file '" + setting + "': " + std::strerror(errno));
  return path;
}

fs::path resolve_vad_model(const std::function<void(const std::string&)>& on_status) {
  return _cached_or_download(vad_model_file(), "silero-v6.2.0", on_status);
}

}  // namespace quibbet
