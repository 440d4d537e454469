// Linux and macOS: a non-blocking connect, waited for with poll.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "net/tcp_probe.h"

namespace quibbet {

Listening tcp_listening(const NumericAddress& address, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // never a name lookup
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0 || !found)
    return Listening::unknown;
  Listening answer = Listening::unknown;
  // Flags set with fcntl rather than socket()'s type bits, which macOS lacks.
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    int rc = connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      answer = Listening::yes;
    } else if (errno == ECONNREFUSED) {
      answer = Listening::no;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      do {
        rc = poll(&p, 1, static_cast<int>(timeout.count()));
      } while (rc < 0 && errno == EINTR);  // interrupted by a signal: wait again
      if (rc == 0) {
        answer = Listening::no;  // not answered in time
      } else if (rc > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0)
          answer = error == 0 ? Listening::yes : error == ECONNREFUSED || error == ETIMEDOUT ? Listening::no
                                                                                            : Listening::unknown;
      }
    }
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return answer;
}

}  // namespace quibbet
