#include "shell/engine_supervisor.h"

#include "protocol/words.h"

namespace quibbet::shell {

namespace {

// The last `count` lines of `text`, without the final newline.
std::string last_lines(std::string text, int count) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t at = text.size();
  for (int i = 0; i < count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

bool is_ready(const std::string& line) {
  // Most lines are levels: only a line that holds the word is parsed.
  if (line.find(protocol::state::READY) == std::string::npos) return false;
  try {
    namespace p = protocol;
    const auto event = nlohmann::ordered_json::parse(line);
    return event.is_object() && event.value(p::member::TYPE, "") == p::event::STATUS &&
           event.value(p::member::STATE, "") == p::state::READY;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

EngineSupervisor::EngineSupervisor(Parts parts) : parts_(std::move(parts)) { start_engine(); }

void EngineSupervisor::start_engine() {
  const EngineStart start = parts_.start_with();
  process_ = std::make_unique<EngineProcess>(parts_.program, start.argument);
  policy_.started(parts_.clock());
  ready_ = false;
  overflow_ = false;
  unsent_since_ = -1;
  unsent_ = 0;
  start_at_ = -1;
  if (start.first_config) send(*start.first_config);
}

std::vector<std::string> EngineSupervisor::read_lines() {
  if (!process_) return {};
  std::vector<std::string> lines = process_->read_lines();
  for (const std::string& line : lines) {
    if (!ready_ && is_ready(line)) {
      ready_ = true;
      policy_.ready();
      // What waited while it loaded is taken from now on: its time to take it starts now.
      if (unsent_since_ >= 0) unsent_since_ = parts_.clock();
    }
  }
  return lines;
}

void EngineSupervisor::read_errors() {
  if (process_) process_->read_errors();
}

void EngineSupervisor::send(const nlohmann::ordered_json& command) {
  if (!process_) return;
  if (parts_.sent) parts_.sent(command);
  if (!process_->send(command) && process_->unsent() >= EngineProcess::MAX_UNSENT) overflow_ = true;
  watch_unsent(parts_.clock());
}

void EngineSupervisor::flush() {
  if (!process_) return;
  process_->flush();
  watch_unsent(parts_.clock());
}

void EngineSupervisor::watch_unsent(double now) {
  const size_t unsent = process_->unsent();
  if (unsent == 0) {
    unsent_since_ = -1;
  } else if (unsent_since_ < 0 || unsent < unsent_) {
    unsent_since_ = now;  // bytes were taken: it still reads
  }
  unsent_ = unsent;
}

EngineSupervisor::News EngineSupervisor::step() {
  News news;
  const double now = parts_.clock();
  if (!process_) {
    if (start_at_ >= 0 && now >= start_at_) {
      start_engine();
      news.restarted = true;
    }
    return news;
  }
  watch_unsent(now);
  // Before it is ready the engine reads no commands yet (it loads its model): they wait for it.
  if (overflow_ || (ready_ && unsent_since_ >= 0 && now - unsent_since_ >= HUNG_SECONDS)) {
    process_->kill_now();
    news.why = "it stopped reading its commands";
  }
  const std::optional<int> status = process_->exited();
  if (!status) return news;
  news.ended = true;
  news.status = *status;
  news.lines = process_->read_lines();
  process_->read_errors();
  news.errors = last_lines(process_->errors(), 5);
  news.was_ready = ready_;
  news.restart_in = policy_.ended(now);
  process_.reset();
  if (news.restart_in) start_at_ = now + *news.restart_in;
  return news;
}

void EngineSupervisor::stop(double seconds) {
  if (process_) process_->stop(seconds);
  start_at_ = -1;
}

}  // namespace quibbet::shell
