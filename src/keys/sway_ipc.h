// A client of sway's IPC socket ($SWAYSOCK), speaking its protocol directly: each message is the
// magic "i3-ipc", the payload's length and the message type (both 32-bit, native byte order), then
// the payload (JSON). Defined in sway_ipc_x11.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibbet {

class SwayIpc {
 public:
  enum Type : uint32_t { RUN_COMMAND = 0, SUBSCRIBE = 2, GET_TREE = 4 };
  static constexpr uint32_t EVENT = 0x80000000u;  // set in the type of every event
  static constexpr uint32_t BINDING_EVENT = EVENT | 5u;

  struct Message {
    uint32_t type = 0;
    std::string payload;
  };

  // Connects to $SWAYSOCK; none (with `error` set) when it is unset or nobody answers there.
  static std::optional<SwayIpc> connect(std::string* error);
  SwayIpc(SwayIpc&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SwayIpc& operator=(SwayIpc&& other) noexcept;
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;
  ~SwayIpc();

  // Sends one request and waits for its reply (events that come first are dropped); the reply's
  // payload, or none when the socket fails or `timeout` passes (the connection is then unusable).
  std::optional<std::string> request(Type type, std::string_view payload, std::chrono::milliseconds timeout);
  // The next message, reply or event; none on failure or at the time-out.
  std::optional<Message> read(std::chrono::milliseconds timeout);

  int fd() const { return fd_; }  // to wait on it with poll()

 private:
  explicit SwayIpc(int fd) : fd_(fd) {}
  bool send_message(uint32_t type, std::string_view payload);
  bool read_exact(char* out, size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
};

}  // namespace quibbet
