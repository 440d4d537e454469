/*
 * Finds and fills a model cache laid out like the Hugging Face hub. Each repo folder holds blobs
 * named by SHA-256, snapshots/<commit>/<filename> entries pointing at them, and refs/main naming
 * the current commit. find_in_cache follows refs/main to a snapshot file, and file_digests hashes
 * a file so a caller can check it. place_in_cache moves a checked blob in, links its snapshot
 * entry and writes refs/main last.
 */
#include "audio/hub_cache.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "audio/model_files_platform.h"
#include "text/utf8.h"

namespace quibbet {
namespace fs = std::filesystem;

namespace {

fs::path repo_dir(const fs::path& cache, const ModelFile& file) {
  std::string folder = "models--" + file.repo;
  // Every slash becomes "--": repo "org/model" gives "models--org--model".
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/')) folder.replace(at, 1, "--");
  return cache / folder;
}

}  // namespace

bool is_lower_hex(std::string_view s, size_t length) {
  // Exact length, with only 0-9 and a-f; upper-case hex is rejected.
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

fs::path hub_cache_dir() {
  // The first variable set wins: HF_HUB_CACHE as is, then HF_HOME/hub, then
  // XDG_CACHE_HOME/huggingface/hub, and otherwise the home folder's .cache/huggingface/hub.
  if (auto v = environment_text("HF_HUB_CACHE"); !v.empty()) return utf8_path(v);
  if (auto v = environment_text("HF_HOME"); !v.empty()) return utf8_path(v) / "hub";
  if (auto v = environment_text("XDG_CACHE_HOME"); !v.empty()) return utf8_path(v) / "huggingface" / "hub";
  const std::string home = cache_home_folder();
  if (home.empty()) throw std::runtime_error("no home folder for the model cache (set HF_HUB_CACHE)");
  return utf8_path(home) / ".cache" / "huggingface" / "hub";
}

fs::path hub_blobs_dir(const fs::path& cache, const ModelFile& file) { return repo_dir(cache, file) / "blobs"; }

std::optional<fs::path> find_in_cache(const fs::path& cache, const ModelFile& file) {
  const fs::path repo = repo_dir(cache, file);
  std::ifstream ref(repo / "refs" / "main");
  std::string commit;
  if (!ref || !std::getline(ref, commit)) return std::nullopt;
  commit = std::string(trim_ascii(commit));
  // Only the first line counts, after trim_ascii; anything but 40 lower-case hex digits means not
  // cached.
  if (!is_lower_hex(commit, 40)) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / commit / file.filename;
  std::error_code ec;
  if (!fs::is_regular_file(snapshot, ec)) return std::nullopt;  // follows the link: a dangling one is no file
  return snapshot;
}

FileDigests file_digests(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8_text(path));
  Digester digests;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    // The last short read sets eof but still has a count, so it is hashed before the loop ends; an
    // empty file gives the digests of no bytes.
    if (n == 0) break;
    digests.update(buf.data(), n);
  }
  // bad() marks a real read error, unlike the eof and fail bits that an ordinary end of file sets.
  if (in.bad()) throw std::runtime_error("cannot read " + utf8_text(path));
  return digests.finish();
}

fs::path place_in_cache(const fs::path& cache, const ModelFile& file, const std::string& commit,
                        const std::string& sha256, const fs::path& blob) {
  if (!is_lower_hex(commit, 40) || !is_lower_hex(sha256, 64))
    throw std::invalid_argument("commit and SHA-256 must be lower-case hex");
  const fs::path repo = repo_dir(cache, file);
  const fs::path blob_path = repo / "blobs" / sha256;
  const fs::path snapshot_dir = repo / "snapshots" / commit;
  fs::create_directories(blob_path.parent_path());
  fs::create_directories(snapshot_dir);
  fs::create_directories(repo / "refs");
  // Skipped when the blob is already in its place, as when it was written straight into
  // hub_blobs_dir.
  if (fs::absolute(blob) != fs::absolute(blob_path)) fs::rename(blob, blob_path);

  const fs::path snapshot = snapshot_dir / file.filename;
  std::error_code ec;
  // Removed first because create_symlink fails on an existing entry; the link is relative, from
  // snapshots/<commit> up two levels to blobs.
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
  fs::rename(ref_tmp, ref);
  return snapshot;
}

}  // namespace quibbet
