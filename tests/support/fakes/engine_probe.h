// What tests and fuzzers look at inside an engine: state no production caller reads, kept out of
// Engine's public interface. Each read takes the lock that guards what it reads.
#pragma once

#include <string>
#include <utility>

#include "engine/engine.h"

namespace quibbet {

struct EngineProbe {
  Engine& engine;

  double paste_until() const { return engine.paste_until_.load(); }
  std::string cmd_exe() const { return engine.cmd_exe_.get(); }
  void set_cmd_exe(std::string exe) const { engine.cmd_exe_.set(std::move(exe)); }
  int pending() const { return engine.pending_.load(); }
  bool recording() const { return engine.recording_.load(); }
  SlotState polish() const {
    MutexLock lock(engine.state_mu_);
    return engine.models_.polish();
  }
  SlotState fix() const {
    MutexLock lock(engine.state_mu_);
    return engine.models_.fix();
  }
  bool ai_ready() const { return polish() == SlotState::Ready; }
  bool ai_failed() const { return polish() == SlotState::Failed; }
  bool fix_ready() const { return fix() == SlotState::Ready; }
  bool fix_failed() const { return fix() == SlotState::Failed; }
  bool loaders_idle() const { return engine.loaders_.idle(); }
  bool worker_idle() const { return engine.jobs_.idle(); }
};

}  // namespace quibbet
