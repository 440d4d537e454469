#include "portal/shortcuts_portal.h"

#include <stdexcept>

namespace quibbet::testing {

ShortcutsPortal::ShortcutsPortal(int refuse) {
  std::vector<std::string> command{"/usr/bin/python3", QUIBBET_SHORTCUTS_PORTAL};
  if (refuse) {
    command.push_back("--refuse");
    command.push_back(std::to_string(refuse));
  }
  process_ = std::make_unique<ChildProcess>(command);
  // Gives the index of the READY line, and later calls start after it.
  const auto ready = process_->wait_line([](const std::string& line) { return line == "READY"; }, 20);
  if (!ready) throw std::runtime_error("the stand-in shortcuts portal did not start: " + process_->err());
  next_ = *ready + 1;
}

std::optional<OJson> ShortcutsPortal::wait_call(const std::string& method, double seconds) {
  const auto at = process_->wait_line(
      [&](const std::string& line) {
        const OJson record = OJson::parse(line, nullptr, false);
        return record.is_object() && record.value("call", "") == method;
      },
      seconds, next_);
  if (!at) return std::nullopt;
  next_ = *at + 1;
  return OJson::parse(process_->lines()[*at]);
}

void ShortcutsPortal::send(const std::string& what, const std::string& id) {
  // Only SENT lines after this count, so an earlier send's SENT cannot satisfy this one.
  const size_t before = process_->lines().size();
  process_->write_line(what + " " + id);
  if (!process_->wait_line([](const std::string& line) { return line == "SENT"; }, 20, before)) {
    throw std::runtime_error("the stand-in shortcuts portal did not send " + what + " " + id);
  }
}

}  // namespace quibbet::testing
