// Which published files the recogniser's models are: Whisper and Parakeet model names and the voice-activity model
// map through a fixed table to files on the Hugging Face hub. Names never become path parts: each maps
// to a fixed file name.
#pragma once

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

// The published ggml file for a Parakeet model name ("parakeet-tdt-0.6b-v3"); nothing for any other.
// No digest is pinned: the download checks the SHA-256 that the hub announces.
std::optional<ModelFile> parakeet_model_file(std::string_view name);

// The file for any speech model name, Whisper or Parakeet.
std::optional<ModelFile> speech_model_file(std::string_view name);

// The Silero voice-activity model in ggml format.
ModelFile vad_model_file();

}  // namespace quibbet
