// Getting the recogniser's model files: found in the hub cache (hub_cache.h) or downloaded from
// HF_ENDPOINT (default https://huggingface.co): resumable (the partial bytes wait in
// blobs/<sha256>.incomplete), and verified against the SHA-256 that the hub announces and, where one
// is known, the SHA-1 that whisper.cpp publishes (model_table.h). Only a verified file is ever linked
// into a snapshot.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "audio/hub_cache.h"
#include "audio/model_table.h"

namespace quibbet {

// The hub to download from: HF_ENDPOINT without a trailing "/", or the public hub.
std::string hub_endpoint();

// Whole-percent progress of a download, reported at most once per percent. May be empty.
using DownloadProgress = std::function<void(int percent)>;

// Downloads `file` from the hub into the cache and returns its snapshot path. Resumes a partial
// download of the same blob. Throws std::runtime_error with a readable message on any failure (network,
// HTTP status, missing or malformed hub headers, size or checksum mismatch); a checksum mismatch also
// deletes the partial bytes. Blocking; call from one thread per cache at a time.
std::filesystem::path download_to_cache(const std::filesystem::path& cache, const ModelFile& file,
                                        const std::string& endpoint, const DownloadProgress& progress);

// The local file for the "model" setting: a Whisper or Parakeet model name (found in the cache or downloaded,
// reporting "downloading {name} {percent}%") or a path to a ggml file. Throws a readable message for
// an unknown name, an unreadable file or a failed download.
std::filesystem::path resolve_whisper_model(const std::string& setting,
                                            const std::function<void(const std::string&)>& on_status);

// resolve_whisper_model, and for a model name whose cached file is damaged (model_file_problem:
// cut short by another tool's copy, a disk error) that file taken out of the cache and downloaded
// anew, as if it had never been there (a note goes to standard error). Throws as resolve does; when
// the new download fails, the message names the damaged file and why the download failed. A path
// setting is returned as it is.
std::filesystem::path usable_whisper_model(const std::string& setting,
                                           const std::function<void(const std::string&)>& on_status);

// The local voice-activity model, found in the cache or downloaded as above.
std::filesystem::path resolve_vad_model(const std::function<void(const std::string&)>& on_status);

}  // namespace quibbet
