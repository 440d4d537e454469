/*
 * Speaks sway's IPC over a Unix stream socket: connect() opens $SWAYSOCK, send_message() frames a
 * request, and read() takes one framed message back through read_exact(), which waits with poll()
 * until a shared deadline. request() chains the two, dropping events until a reply of the asked
 * type arrives. The object owns its file descriptor alone: moves hand it over and leave -1 behind,
 * and the destructor closes it.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keys/sway_ipc.h"

namespace quibbet {

namespace {

constexpr std::string_view MAGIC = "i3-ipc";
// 6 magic bytes plus the two 32-bit fields: every header is 14 bytes, and a message with an empty
// payload is just that header.
constexpr size_t HEADER = MAGIC.size() + 2 * sizeof(uint32_t);
// A tree of a busy desktop is some hundreds of kilobytes; anything far beyond is no sway answer.
constexpr uint32_t PAYLOAD_LIMIT = 64u << 20;

}  // namespace

std::optional<SwayIpc> SwayIpc::connect(std::string* error) {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) {
    if (error) *error = "SWAYSOCK is not set";
    return std::nullopt;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Rejecting a length equal to sun_path's size keeps room for the terminating NUL that strcpy
  // writes.
  if (std::strlen(path) >= sizeof address.sun_path) {
    if (error) *error = std::string("sway's socket path is too long: ") + path;
    return std::nullopt;
  }
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = std::string("cannot connect to sway's socket ") + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  return SwayIpc(fd);
}

// The self-check keeps a self-move from closing the descriptor it would then keep.
SwayIpc& SwayIpc::operator=(SwayIpc&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) close(fd_);
}

bool SwayIpc::send_message(uint32_t type, std::string_view payload) {
  std::string message(MAGIC);
  const auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(reinterpret_cast<const char*>(&type), sizeof type);
  message.append(payload);
  size_t written = 0;
  while (written < message.size()) {
    // MSG_NOSIGNAL turns a socket that sway has closed into an EPIPE failure here rather than a
    // SIGPIPE that would end the process.
    ssize_t n = send(fd_, message.data() + written, message.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool SwayIpc::read_exact(char* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    // Whole milliseconds left, truncated: under 1 ms counts as expired, so poll() never gets a
    // zero or negative wait from this line.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd_, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<SwayIpc::Message> SwayIpc::read(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // One deadline covers both the header and the payload, so `timeout` bounds the whole message and
  // not each read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[HEADER];
  if (!read_exact(header, sizeof header, deadline)) return std::nullopt;
  if (std::string_view(header, MAGIC.size()) != MAGIC) return std::nullopt;
  uint32_t length = 0;
  Message message;
  std::memcpy(&length, header + MAGIC.size(), sizeof length);
  std::memcpy(&message.type, header + MAGIC.size() + sizeof length, sizeof message.type);
  // Lengths over 64 MiB fail before the resize, so a corrupt header cannot make the payload
  // allocate gigabytes.
  if (length > PAYLOAD_LIMIT) return std::nullopt;
  message.payload.resize(length);
  if (!read_exact(message.payload.data(), length, deadline)) return std::nullopt;
  return message;
}

std::optional<std::string> SwayIpc::request(Type type, std::string_view payload,
                                            std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !send_message(type, payload)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = read(left);
    if (!message) return std::nullopt;
    // Event types carry the 0x80000000 bit, so they never equal a request Type and are skipped
    // here.
    if (message->type == type) return std::move(message->payload);
  }
}

}  // namespace quibbet
