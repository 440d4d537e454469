#include "ai/lm_studio.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/polish.h"
#include "net/http.h"
#include "net/tcp_probe.h"
#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quibbet {
namespace {

// Where LM Studio's own site tells the user how to get it.
constexpr const char* HOME_PAGE = "https://lmstudio.ai";

bool is_separator(char c, PathStyle style) { return c == '/' || (style.backslash_paths && c == '\\'); }

// The drive ("C:") or UNC share ("\\server\share") that begins a Windows path, or "".
std::string_view windows_prefix(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return path.substr(0, 2);
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    size_t i = 2;
    while (i < path.size() && !sep(path[i])) ++i;  // the server
    if (i < path.size()) ++i;
    while (i < path.size() && !sep(path[i])) ++i;  // the share
    return path.substr(0, i);
  }
  return "";
}

std::string env_value(const std::vector<std::string>& env, std::string_view name, bool ignore_case) {
  for (const auto& entry : env) {
    const size_t eq = entry.find('=', 1);  // Windows keeps hidden "=C:=..." entries
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (key == name || (ignore_case && to_lower(key) == to_lower(name))) return entry.substr(eq + 1);
  }
  return "";
}

}  // namespace

std::string absolute_path(std::string_view path, std::string_view cwd, PathStyle style) {
  std::string prefix;  // drive or share, Windows only
  std::string joined;
  if (style.backslash_paths) {
    std::string_view p = windows_prefix(path);
    std::string_view c = windows_prefix(cwd);
    std::string_view rest = path.substr(p.size());
    const bool rooted = !rest.empty() && is_separator(rest[0], style);
    if (!p.empty() && (rooted || p.size() > 2)) {  // "C:\x" or "\\server\share\x"
      prefix = p;
      joined = rest;
    } else if (!p.empty() && to_lower(p) != to_lower(c)) {  // "D:x" with the working folder elsewhere
      prefix = p;
      joined = "\\" + std::string(rest);
    } else if (rooted) {  // "\x": the root of the working folder's drive
      prefix = c;
      joined = rest;
    } else {
      prefix = c;
      joined = std::string(cwd.substr(c.size())) + "\\" + std::string(rest);
    }
  } else {
    joined = (!path.empty() && path[0] == '/') ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  }

  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = i;
    while (j < joined.size() && !is_separator(joined[j], style)) ++j;
    std::string_view seg(joined.data() + i, j - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  const char sep = style.backslash_paths ? '\\' : '/';
  std::string out = prefix;
  for (auto seg : kept) {
    out += sep;
    out += seg;
  }
  if (kept.empty()) out += sep;
  return out;
}

std::string child_search_path(std::string_view path, std::string_view own, std::string_view cwd,
                              PathStyle style) {
  static const Regex cuda("[\\\\/]nvidia[\\\\/](cublas|cudnn)[\\\\/]bin$", Regex::CASELESS);
  const std::string own_lower = to_lower(own);
  std::string out;
  bool first = true;
  for (auto entry : split(path, style.list_separator)) {
    const std::string absolute = to_lower(absolute_path(entry, cwd, style));
    if (!own_lower.empty() && absolute.starts_with(own_lower)) continue;
    if (cuda.search(entry)) continue;
    if (!first) out += style.list_separator;
    first = false;
    out += entry;
  }
  return out;
}

std::string lms_path(const std::string& home, PathStyle style) {
  return home + (style.backslash_paths ? "\\.lmstudio\\bin\\lms.exe" : "/.lmstudio/bin/lms");
}

bool is_loopback_api(std::string_view api) {
  constexpr std::string_view scheme = "http://";
  if (!api.starts_with(scheme)) return false;
  std::string_view rest = api.substr(scheme.size());
  const auto digits = [](std::string_view s, size_t most) {
    return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (rest.starts_with("[::1]")) {
    rest.remove_prefix(5);
  } else {
    // Four decimal parts, each 0-255, the first 127.
    const size_t end = std::min(rest.find(':'), rest.size());
    std::string_view host = rest.substr(0, end);
    rest.remove_prefix(end);
    for (int part = 0; part < 4; ++part) {
      const size_t dot = part < 3 ? host.find('.') : host.size();
      if (dot == std::string_view::npos) return false;
      const std::string_view number = host.substr(0, dot);
      if (!digits(number, 3) || std::stoi(std::string(number)) > 255) return false;
      if (part == 0 && number != "127") return false;
      host.remove_prefix(std::min(dot + 1, host.size()));
    }
  }
  if (rest.empty()) return true;
  return rest[0] == ':' && digits(rest.substr(1), 5) && std::stoi(std::string(rest.substr(1))) <= 65535;
}

LmStudioSettings LmStudioSettings::for_this_machine() {
  LmStudioSettings s;
  if (const char* api = std::getenv("QUIBBET_AI_API"); api && is_loopback_api(api)) s.api = api;
  s.home = home_folder();
  s.lms = lms_path(s.home, path_style());
  s.own = executable_folder();
  return s;
}

namespace {

RunOptions quiet_options(const LmStudioSettings& settings) {
  const PathStyle style = path_style();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  const std::string own = settings.own.empty() ? "" : absolute_path(settings.own, cwd, style);

  RunOptions quiet;
  quiet.cwd = settings.home;
  quiet.env = current_environment();
  const std::string path =
      child_search_path(env_value(quiet.env, "PATH", style.backslash_paths), own, cwd, style);
  std::erase_if(quiet.env, [&](const std::string& entry) {
    const size_t eq = entry.find('=', 1);
    std::string key = entry.substr(0, eq);
    return key == "PATH" || (style.backslash_paths && to_lower(key) == "path");
  });
  quiet.env.push_back("PATH=" + path);
  return quiet;
}

std::string did_not_start(RunError error) {
  return std::string("LM Studio did not start (") + run_error_name(error) + "); using plain cleanup";
}

}  // namespace

LmStudio::LmStudio(LmStudioSettings settings) : settings_(std::move(settings)), quiet_(quiet_options(settings_)) {}

Status LmStudio::ensure_model(const ModelRequest& request, const Progress& progress) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::optional<std::string> failure = ensure(request, progress);
  return failure ? Status::failed(*failure) : Status::ok();
}

std::optional<std::string> LmStudio::ensure(const ModelRequest& request, const Progress& progress) {
  const std::string& model = request.model;
  const std::string& ident = request.ident;
  const std::string& source = request.source.empty() ? model : request.source;
  // Whatever model is loaded under the identifier serves; its name is not compared.
  if (loaded(ident)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(settings_.lms, ec))
    return std::string("AI polish needs LM Studio (") + HOME_PAGE + "); using plain cleanup";

  auto run = [&](std::vector<std::string> args, std::chrono::milliseconds timeout) {
    args.insert(args.begin(), settings_.lms);
    return run_process(args, quiet_, timeout);
  };
  // A server that failed to come up shows as a failing load, so its status is not looked at.
  RunResult r = run({"server", "start"}, settings_.server_timeout);
  if (r.error) return did_not_start(*r.error);

  const std::vector<std::string> load = {"load", model, "--gpu", request.gpu, "--context-length", "4096",
                                         "--identifier", ident, "-y"};
  r = run(load, settings_.load_timeout);
  if (r.error) return did_not_start(*r.error);
  if (r.status != 0) {  // taken to mean the model has not been downloaded yet
    if (progress) progress("downloading " + model + "\u2026");
    // A failed download shows as the second load failing.
    r = run({"get", source, "--gguf", "-y"}, settings_.download_timeout);
    if (r.error) return did_not_start(*r.error);
    r = run(load, settings_.load_timeout);
    if (r.error) return did_not_start(*r.error);
  }
  if (r.status == 0) return std::nullopt;
  return "LM Studio could not load '" + model + "'; using plain cleanup";
}

bool LmStudio::loaded(const std::string& ident) {
  // Most starts find no server (AI off, LM Studio not running), and then a bare connection says so
  // without loading the HTTP library and its TLS libraries for the rest of the process.
  if (listening_at(settings_.api, settings_.list_timeout) == Listening::no) return false;
  try {
    const auto response = http_get(settings_.api + "/api/v0/models", settings_.list_timeout);
    if (!response || response->status < 200 || response->status >= 300) return false;
    const auto list = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (!list.is_object()) return false;
    const auto data = list.find("data");
    if (data == list.end() || !data->is_array()) return false;
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      const auto state = entry.find("state");
      if (id != entry.end() && state != entry.end() && *id == ident && *state == "loaded") return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void LmStudio::unload(const std::string& ident) {
  std::lock_guard<std::mutex> hold(lock_);
  // A missing tool, a failing unload and a time-out all leave nothing for us to do.
  (void)run_process({settings_.lms, "unload", ident}, quiet_, settings_.unload_timeout);
}

std::optional<std::string> LmStudio::polish(const std::string& text, const std::string& exe,
                                            const std::string& title, const std::vector<std::string>& keep) {
  return polish_dictation(settings_.api, text, exe, title, keep, settings_.polish_timeout);
}

std::optional<std::string> LmStudio::fix(const std::string& text) {
  return fix_dictation(settings_.api, text, settings_.fix_timeout);
}

std::optional<std::string> LmStudio::rewrite(const std::string& instruction, const std::string& selection) {
  return rewrite_selection(settings_.api, instruction, selection, settings_.rewrite_timeout);
}

}  // namespace quibbet
