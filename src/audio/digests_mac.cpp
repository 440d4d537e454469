// macOS: digests from OpenSSL's libcrypto, linked.
#include <openssl/evp.h>

#include <stdexcept>

#include "audio/model_files_platform.h"

namespace quibbet {

struct Digester::State {
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  ~State() {
    EVP_MD_CTX_free(sha256);
    EVP_MD_CTX_free(sha1);
  }
};

Digester::Digester() : state_(std::make_unique<State>()) {
  // Throws when a context could not be made or either digest fails to start; state_ then frees
  // both contexts.
  if (!state_->sha256 || !state_->sha1 || !EVP_DigestInit_ex(state_->sha256, EVP_sha256(), nullptr) ||
      !EVP_DigestInit_ex(state_->sha1, EVP_sha1(), nullptr))
    throw std::runtime_error("OpenSSL digests unavailable");
}

Digester::~Digester() = default;

void Digester::update(const void* data, std::size_t size) {
  // Each chunk goes into both digests, so one read of a file yields SHA-256 and SHA-1 together.
  EVP_DigestUpdate(state_->sha256, data, size);
  EVP_DigestUpdate(state_->sha1, data, size);
}

FileDigests Digester::finish() {
  const auto hex = [](EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      // High nibble first, lower-case: byte 0x3c becomes "3c", so SHA-256 gives 64 characters and
      // SHA-1 40.
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  };
  return {hex(state_->sha256), hex(state_->sha1)};
}

}  // namespace quibbet
