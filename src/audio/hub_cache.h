// The Hugging Face hub's cache layout, which other tools fill too (HF_HUB_CACHE, else HF_HOME/hub,
// else ~/.cache/huggingface/hub):
//
//   <cache>/models--<owner>--<name>/blobs/<sha256>                  the file's bytes
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<filename>   link to the blob
//   <cache>/models--<owner>--<name>/refs/main                       the commit of "main"
//
// Only a verified file is ever linked into a snapshot (see model_download.h), so a failed or corrupt
// download leaves nothing where a finished one is looked for. A commit and a hash are used in paths
// only after they are checked to be plain hex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/model_table.h"

namespace quibbet {

// The hub cache folder from the environment (see above).
std::filesystem::path hub_cache_dir();

// The cached copy of `file` that refs/main points at, if it is there.
std::optional<std::filesystem::path> find_in_cache(const std::filesystem::path& cache, const ModelFile& file);

// Files a finished, verified blob into the cache layout: moves `blob` to blobs/<sha256>, links
// snapshots/<commit>/<filename> to it and points refs/main at `commit`. `commit` must be 40 hex digits
// and `sha256` 64. Returns the snapshot path.
std::filesystem::path place_in_cache(const std::filesystem::path& cache, const ModelFile& file,
                                     const std::string& commit, const std::string& sha256,
                                     const std::filesystem::path& blob);

// The blobs folder of `file`'s repository in the cache.
std::filesystem::path hub_blobs_dir(const std::filesystem::path& cache, const ModelFile& file);

// Whether `text` is exactly `length` lower-case hex digits: the only form of a commit (40) or a
// SHA-256 (64) that the cache puts into a path.
bool is_lower_hex(std::string_view text, std::size_t length);

// SHA-256 and SHA-1 of a file, lower-case hex. Throws when the file cannot be read.
struct FileDigests {
  std::string sha256, sha1;
};
FileDigests file_digests(const std::filesystem::path& path);

}  // namespace quibbet
