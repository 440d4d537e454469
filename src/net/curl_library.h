// libcurl's entry points that http.cpp calls. On Linux the library is opened on the first request
// (curl_library_x11.cpp) instead of being linked, so that an engine that makes none (AI off, the models
// already on disk) never maps it, nor the TLS, Kerberos and LDAP libraries it brings: some 6 MB of
// resident memory. Elsewhere these are the linked functions (Windows links libcurl into the program).
#pragma once

#include <curl/curl.h>

#include <string>

namespace quibbet {

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The entry points, with libcurl's process-wide set-up (curl_global_init) done: the first call, from
// any thread, loads and sets up; every later call returns the same table. Nothing when libcurl cannot
// be loaded, with the reason in `why` (each call that fails says it again). The library stays loaded
// for the rest of the process: libcurl's TLS libraries cannot be unloaded anyway.
const CurlLibrary* curl_library(std::string& why);

// The table of a program that links libcurl (Windows, macOS), set up on the first call.
inline const CurlLibrary* linked_curl_library() {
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
