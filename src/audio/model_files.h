// Where the recogniser's model files come from: Whisper model names and the voice-activity model map to
// files published on the Hugging Face hub, kept in the hub's cache layout that other tools fill too
// (HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub):
//
//   <cache>/models--<owner>--<name>/blobs/<sha256>                  the file's bytes
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<filename>   link to the blob
//   <cache>/models--<owner>--<name>/refs/main                       the commit of "main"
//
// A missing file is downloaded from HF_ENDPOINT (default https://huggingface.co): resumable (the
// partial bytes wait in blobs/<sha256>.incomplete), and verified against the SHA-256 that the hub
// announces and, where one is known, the SHA-1 that whisper.cpp publishes. Only a verified file is
// ever linked into a snapshot, so a failed or corrupt download leaves nothing where a finished one is
// looked for. Names never become path parts: each maps through a fixed table to a fixed file name, and
// the hub's commit and hash are used in paths only after they are checked to be plain hex.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quibbet {

struct ModelFile {
  std::string repo;      // "owner/name" on the hub
  std::string filename;  // file name inside the repository
  std::string sha1;      // published SHA-1 of the file, or empty when none is published
};

// The published ggml file for a Whisper model name (tiny ... large-v3-turbo, "turbo"), the 8-bit
// variant where one is published; nothing for a name that is no Whisper model.
std::optional<ModelFile> whisper_model_file(std::string_view name);

// The Silero voice-activity model in ggml format.
ModelFile vad_model_file();

// The hub cache folder from the environment (see above).
std::filesystem::path hub_cache_dir();

// The hub to download from: HF_ENDPOINT without a trailing "/", or the public hub.
std::string hub_endpoint();

// The cached copy of `file` that refs/main points at, if it is there.
std::optional<std::filesystem::path> find_in_cache(const std::filesystem::path& cache, const ModelFile& file);

// Whole-percent progress of a download, reported at most once per percent. May be empty.
using DownloadProgress = std::function<void(int percent)>;

// Downloads `file` from the hub into the cache and returns its snapshot path. Resumes a partial
// download of the same blob. Throws std::runtime_error with a readable message on any failure (network,
// HTTP status, missing or malformed hub headers, size or checksum mismatch); a checksum mismatch also
// deletes the partial bytes. Blocking; call from one thread per cache at a time.
std::filesystem::path download_to_cache(const std::filesystem::path& cache, const ModelFile& file,
                                        const std::string& endpoint, const DownloadProgress& progress);

// Files a finished, verified blob into the cache layout: moves `blob` to blobs/<sha256>, links
// snapshots/<commit>/<filename> to it and points refs/main at `commit`. `commit` must be 40 hex digits
// and `sha256` 64. Returns the snapshot path.
std::filesystem::path place_in_cache(const std::filesystem::path& cache, const ModelFile& file,
                                     const std::string& commit, const std::string& sha256,
                                     const std::filesystem::path& blob);

// SHA-256 and SHA-1 of a file, lower-case hex. Throws when the file cannot be read.
struct FileDigests {
  std::string sha256, sha1;
};
FileDigests file_digests(const std::filesystem::path& path);

// The local file for the "model" setting: a Whisper model name (found in the cache or downloaded,
// reporting "downloading {name} {percent}%") or a path to a ggml file. Throws a readable message for
// an unknown name, an unreadable file or a failed download.
std::filesystem::path resolve_whisper_model(const std::string& setting,
                                            const std::function<void(const std::string&)>& on_status);

// The local voice-activity model, found in the cache or downloaded as above.
std::filesystem::path resolve_vad_model(const std::function<void(const std::string&)>& on_status);

}  // namespace quibbet
