// Linux: libcurl is opened with the dynamic loader on the first request (see curl_library.h).
#include <dlfcn.h>

#include "net/curl_library.h"

namespace quibbet {
namespace {

// The library the build compiles against (Debian's libcurl4); its soname has been 4 since 2006.
constexpr const char* SONAME = "libcurl.so.4";

struct Loaded {
  CurlLibrary entries{};
  std::string failure;  // empty once loaded and set up
};

template <typename Function>
bool find(void* library, const char* name, Function& out, std::string& failure) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  if (!out && failure.empty()) failure = std::string(SONAME) + " lacks " + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // Local symbols: nothing else in the process resolves against libcurl or the libraries it brings.
  void* library = dlopen(SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    l.failure = error ? error : SONAME;
    return l;
  }
  decltype(&curl_global_init) global_init = nullptr;
  CurlLibrary& e = l.entries;
  find(library, "curl_global_init", global_init, l.failure);
  find(library, "curl_easy_init", e.easy_init, l.failure);
  find(library, "curl_easy_cleanup", e.easy_cleanup, l.failure);
  find(library, "curl_easy_setopt", e.easy_setopt, l.failure);
  find(library, "curl_easy_getinfo", e.easy_getinfo, l.failure);
  find(library, "curl_easy_perform", e.easy_perform, l.failure);
  find(library, "curl_easy_strerror", e.easy_strerror, l.failure);
  find(library, "curl_slist_append", e.slist_append, l.failure);
  find(library, "curl_slist_free_all", e.slist_free_all, l.failure);
  if (l.failure.empty() && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) l.failure = "curl_global_init failed";
  // A library that failed stays open too: closing it could run the destructors of TLS libraries it
  // already set up, and the process will not try again.
  return l;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
  // Loaded once, by whichever thread asks first; the others wait for it here.
  static const Loaded loaded = load();
  if (!loaded.failure.empty()) {
    why = "libcurl could not be loaded (" + loaded.failure + ")";
    return nullptr;
  }
  return &loaded.entries;
}

}  // namespace quibbet
