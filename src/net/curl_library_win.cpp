// libcurl is linked into the program here: the table holds its functions (see curl_library.h).
#include "net/curl_library.h"

namespace quibbet {

const CurlLibrary* curl_library(std::string&) {
  // libcurl's process-wide set-up, once, before the first request of any thread.
  static const CurlLibrary linked = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return CurlLibrary{.easy_init = &curl_easy_init,
                       .easy_cleanup = &curl_easy_cleanup,
                       .easy_setopt = &curl_easy_setopt,
                       .easy_getinfo = &curl_easy_getinfo,
                       .easy_perform = &curl_easy_perform,
                       .easy_strerror = &curl_easy_strerror,
                       .slist_append = &curl_slist_append,
                       .slist_free_all = &curl_slist_free_all};
  }();
  return &linked;
}

}  // namespace quibbet
