// Windows: the environment and paths are UTF-16 (their narrow forms are the ANSI code page, which
// loses characters), the home folder is USERPROFILE, and digests come from the system's CNG
// (BCrypt), so no cryptography library ships with the engine.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "audio/model_files_platform.h"
#include "keys/win32.h"

namespace quibbet {

std::string environment_text(const char* name) {
  const std::wstring wide = win::utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return win::utf8(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::string cache_home_folder() { return environment_text("USERPROFILE"); }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win::utf16(mode).c_str());
}

namespace {

struct Hash {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  explicit Hash(LPCWSTR algorithm) {
    if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0) != 0 ||
        BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0)
      throw std::runtime_error("the system's digests are unavailable");
  }
  ~Hash() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  std::string hex() {
    DWORD length = 0, got = 0;
    BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0);
    std::vector<UCHAR> md(length);
    if (BCryptFinishHash(hash, md.data(), length, 0) != 0) throw std::runtime_error("digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (UCHAR b : md) {
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  }
};

}  // namespace

struct Digester::State {
  Hash sha256{BCRYPT_SHA256_ALGORITHM};
  Hash sha1{BCRYPT_SHA1_ALGORITHM};
};

Digester::Digester() : state_(std::make_unique<State>()) {}

Digester::~Digester() = default;

void Digester::update(const void* data, std::size_t size) {
  // BCryptHashData takes at most 4 GiB a call; callers feed far smaller pieces, but stay correct.
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (BCryptHashData(state_->sha256.hash, p, n, 0) != 0 || BCryptHashData(state_->sha1.hash, p, n, 0) != 0)
      throw std::runtime_error("digest failed");
    p += n;
    size -= n;
  }
}

FileDigests Digester::finish() { return {state_->sha256.hex(), state_->sha1.hex()}; }

}  // namespace quibbet
