// libcurl is linked into the program here: the table holds its functions (see curl_library.h).
#include "net/curl_library.h"

namespace quibbet {

const CurlLibrary* curl_library(std::string&) { return linked_curl_library(); }

}  // namespace quibbet
