// Desktop notifications through the freedesktop notification service on the session bus. Where no
// session bus or no notification service runs, notify() does nothing. Calls never wait for the bus:
// a thread of its own sends them. When the notifier goes away, what is queued is still sent, waiting
// at most 2 s in all.
#pragma once

#include <memory>
#include <string>

namespace quibbet::shell {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify(const std::string& summary, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibbet::shell
