// A cheap look at a model file before whisper.cpp (or libparakeet) loads it. whisper.cpp's loader
// reads the file front to back and takes a file that ends early for a model: cut after its vocabulary it
// loads an "empty model" that hears nothing, cut inside a tensor it loads what is there, and cut
// inside its header it reads garbage (and may crash on it). This reads the header and walks the
// tensor table the way the loader does, seeking over the weights, so a file that cannot be a whole
// model is refused with a reason instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quibbet {

// What is wrong with the file at `path` as a Whisper model in ggml format, as the end of a sentence
// that begins with "the model file PATH": "is not a Whisper model file" (no ggml magic, or a header
// no Whisper model has), "is incomplete (N of M bytes)" (it ends before the last tensor that its
// header calls for: M is where that tensor ends; "N of at least M bytes" when the file ends before
// its tensor table, so that part of M is only known to be at least that), "is incomplete (only N
// bytes)" (it ends inside its first fields) or "cannot be read". Nothing when the file holds every
// tensor whole; whisper.cpp still checks the names and shapes as it loads them. Reads only the
// header, the vocabulary and the tensor records' headers. Any thread.
std::optional<std::string> whisper_file_problem(const std::filesystem::path& path);

// The two families of ggml speech models that the recogniser loads. Both files begin with the same
// magic; what follows tells them apart, never the file's name.
enum class ModelFamily { whisper, parakeet };

// Parakeet when the file begins as a Parakeet TDT file does (its header of 15 fields is plausible and
// the mel filters' dimensions after it match it: n_mels rows of n_fft / 2 + 1 bins); Whisper for
// anything else, which whisper_file_problem then judges. Reads a few dozen bytes. Any thread.
ModelFamily model_family(const std::filesystem::path& path);

// whisper_file_problem for a Parakeet TDT file: "is not a Parakeet model file", "is incomplete (...)"
// or "cannot be read" as above, after its header, mel filters, window, durations and vocabulary.
std::optional<std::string> parakeet_file_problem(const std::filesystem::path& path);

// The problem of the file as a model of its own family (model_family).
std::optional<std::string> model_file_problem(const std::filesystem::path& path);

}  // namespace quibbet
