// Windows: libcurl is linked into the program, so a bare connection first would save nothing; the
// request itself tells whether a server listens.
#include "net/tcp_probe.h"

namespace quibbet {

Listening tcp_listening(const NumericAddress&, std::chrono::milliseconds) { return Listening::unknown; }

}  // namespace quibbet
