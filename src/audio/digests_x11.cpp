// Linux: digests from OpenSSL's libcrypto, opened with the dynamic loader on the first file checked
// rather than linked. Only a download checks files, and an engine that never downloads then never
// maps the library (1.4 MB resident when merely linked, 3.4 MB once set up). HTTPS loads it too.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "audio/model_files_platform.h"

namespace quibbet {
namespace {

// The library the build compiles against (Debian's libssl3).
constexpr const char* SONAME = "libcrypto.so.3";

struct Crypto {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) finish = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  std::string failure;  // empty once every entry point was found
};

template <typename Function>
void find(void* library, const char* name, Function& out, std::string& failure) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  if (!out && failure.empty()) failure = std::string(SONAME) + " lacks " + name;
}

Crypto load() {
  Crypto c;
  // Never closed: libcrypto cannot be unloaded safely once set up.
  void* library = dlopen(SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    c.failure = error ? error : SONAME;
    return c;
  }
  find(library, "EVP_MD_CTX_new", c.ctx_new, c.failure);
  find(library, "EVP_MD_CTX_free", c.ctx_free, c.failure);
  find(library, "EVP_DigestInit_ex", c.init, c.failure);
  find(library, "EVP_DigestUpdate", c.update, c.failure);
  find(library, "EVP_DigestFinal_ex", c.finish, c.failure);
  find(library, "EVP_sha256", c.sha256, c.failure);
  find(library, "EVP_sha1", c.sha1, c.failure);
  return c;
}

// Loaded once, by whichever thread asks first. Throws when libcrypto cannot be loaded.
const Crypto& crypto() {
  static const Crypto loaded = load();
  if (!loaded.failure.empty()) throw std::runtime_error("OpenSSL digests unavailable (" + loaded.failure + ")");
  return loaded;
}

}  // namespace

struct Digester::State {
  const Crypto& c = crypto();
  EVP_MD_CTX* sha256 = c.ctx_new();
  EVP_MD_CTX* sha1 = c.ctx_new();
  ~State() {
    c.ctx_free(sha256);
    c.ctx_free(sha1);
  }
};

Digester::Digester() : state_(std::make_unique<State>()) {
  const Crypto& c = state_->c;
  if (!state_->sha256 || !state_->sha1 || !c.init(state_->sha256, c.sha256(), nullptr) ||
      !c.init(state_->sha1, c.sha1(), nullptr))
    throw std::runtime_error("OpenSSL digests unavailable");
}

Digester::~Digester() = default;

void Digester::update(const void* data, std::size_t size) {
  state_->c.update(state_->sha256, data, size);
  state_->c.update(state_->sha1, data, size);
}

FileDigests Digester::finish() {
  const auto hex = [this](EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    state_->c.finish(ctx, md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  };
  return {hex(state_->sha256), hex(state_->sha1)};
}

}  // namespace quibbet
