// The socket of `quibbet talk` (talk_channel.h): the engine's listener and the command's request.
// Linux (talk_socket_x11.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "keys/talk_channel.h"

namespace quibbet {

class TalkListener {
 public:
  // What a request does; the problem to answer with, or none for "ok". Called on the listener's
  // thread, one request at a time.
  using Handler = std::function<std::optional<std::string>(TalkRequest)>;

  // Listens at `path` until the object goes away. The folder must be a directory of this user's
  // that nobody else may enter; a socket left there by an engine that is gone is replaced, one that
  // answers (another engine of this user) or anything else at the path is left alone. Throws
  // std::runtime_error saying why it cannot listen.
  TalkListener(std::string path, Handler handler);
  ~TalkListener();  // stops listening and removes the socket, when it is still this one's
  TalkListener(const TalkListener&) = delete;
  TalkListener& operator=(const TalkListener&) = delete;

 private:
  void listen();
  void serve(int client);

  std::string path_;
  Handler handler_;
  int socket_ = -1;
  unsigned long inode_ = 0;  // the socket file this object made, to remove only that one
  int wake_[2] = {-1, -1};   // written by the destructor to stop the listener
  std::thread listener_;
};

// Sends `request` to the engine listening at `path` and waits for its answer (a few seconds at
// most); the problem, in words for the person, or none when the engine took it.
std::optional<std::string> send_talk_request(const std::string& path, TalkRequest request);

}  // namespace quibbet
