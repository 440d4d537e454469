#include "audio/model_table.h"

namespace quibbet {
namespace {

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

// The f16 conversions that whisper.cpp's Parakeet example points to.
constexpr Published PARAKEET_MODELS[] = {
    {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-f16.bin", ""},
};
constexpr char PARAKEET_REPO[] = "ggml-org/parakeet-GGUF";

}  // namespace

std::optional<ModelFile> whisper_model_file(std::string_view name) {
  for (const auto& m : WHISPER_MODELS)
    if (name == m.name) return ModelFile{WHISPER_REPO, m.filename, m.sha1};
  return std::nullopt;
}

std::optional<ModelFile> parakeet_model_file(std::string_view name) {
  for (const auto& m : PARAKEET_MODELS)
    if (name == m.name) return ModelFile{PARAKEET_REPO, m.filename, m.sha1};
  return std::nullopt;
}

std::optional<ModelFile> speech_model_file(std::string_view name) {
  if (auto file = whisper_model_file(name)) return file;
  return parakeet_model_file(name);
}

ModelFile vad_model_file() { return {"ggml-org/whisper-vad", "ggml-silero-v6.2.0.bin", ""}; }

}  // namespace quibbet
