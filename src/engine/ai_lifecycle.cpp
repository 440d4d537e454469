// Which local AI model should be loaded, loading it in the background, and unloading it when the tier
// changes or the engine has been idle. Loads and unloads wait for the AI server lock, never on the
// key-hook thread or the job worker.
#include "ai/lm_studio.h"
#include "engine/engine.h"

namespace quibbet {

const char* const LIGHT_MODEL = "qwen/qwen3-1.7b";
const char* const FIX_MODEL = "qwen2.5-0.5b-instruct";
const char* const FIX_SOURCE = "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF";
const char* const IDENT = LmStudio::IDENT;
const char* const FIX_IDENT = LmStudio::FIX_IDENT;

std::string Engine::_ai_name() const { return ai_.get() == "light" ? LIGHT_MODEL : ai_model_.get(); }

namespace {

// The text of a load that failed by throwing (ensure_model reports its expected failures as values).
std::string _load_failure(const std::string& model) {
  return "LM Studio could not load '" + model + "'; using plain cleanup";
}

void _unload(AiPort& ai, const char* ident) {
  try {
    ai.unload(ident);
  } catch (...) {
    // Unloading never fails the engine; the model stays until the server drops it.
  }
}

}  // namespace

void Engine::_start_ai() {
  const std::string tier = ai_.get();
  if (tier == "off" || !parts_.ai) return;
  if (ai_loading_.load()) return;  // one loader at a time
  ai_loading_.store(true);
  ai_used_.store(parts_.clock());
  const std::string name = _ai_name();
  _spawn([this, tier, name] { _load_ai(tier, name); });
}

void Engine::_load_ai(const std::string& tier, const std::string& name) {
  const auto progress = [](const std::string& detail) {
    Json e = event("ai");
    e["ready"] = false;
    e["detail"] = detail;
    emit(e);
  };
  std::optional<std::string> failure;
  try {
    failure = parts_.ai->ensure_model(name, progress, IDENT, "max", name);
  } catch (...) {
    failure = _load_failure(name);
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (ai_.get() == tier) {
      ai_loading_.store(false);
      if (failure) {
        ai_failed_.store(true);
        Json e = event("error");
        e["message"] = *failure;
        emit(e);
      } else {
        ai_ready_.store(true);
        Json e = event("ai");
        e["ready"] = true;
        emit(e);
      }
      return;
    }
    // The tier changed during the load: what was loaded is not wanted any more. ai_loading_ stays
    // set until it is unloaded, so that no other loader finds it still there and calls it ready.
  }
  _unload(*parts_.ai, IDENT);
  std::lock_guard<std::mutex> lock(state_mu_);
  ai_loading_.store(false);
  _start_ai();
}

void Engine::_start_fix() {
  if (ai_.get() != "off" || !parts_.ai) return;
  if (fix_ready_.load() || fix_failed_.load() || fix_loading_.load()) return;
  fix_loading_.store(true);
  _spawn([this] { _load_fix(); });
}

void Engine::_load_fix() {
  const auto quiet = [](const std::string&) {};
  std::optional<std::string> failure;
  try {
    failure = parts_.ai->ensure_model(FIX_MODEL, quiet, FIX_IDENT, "off", FIX_SOURCE);
  } catch (...) {
    failure = _load_failure(FIX_MODEL);
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (failure) {
      fix_failed_.store(true);  // silent and final
    } else if (ai_.get() == "off") {
      fix_ready_.store(true);
    }
    if (failure || ai_.get() == "off") {
      fix_loading_.store(false);
      return;
    }
  }
  // The tier changed during the load: unload what was loaded (still counted as loading meanwhile).
  _unload(*parts_.ai, FIX_IDENT);
  std::lock_guard<std::mutex> lock(state_mu_);
  fix_loading_.store(false);
}

void Engine::_switch_tier(const std::string& tier) {
  bool unload_ai = false, unload_fix = false, start = false;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (tier == ai_.get()) return;
    ai_.set(tier);
    ai_failed_.store(false);
    unload_ai = ai_ready_.exchange(false) && parts_.ai;
    unload_fix = fix_ready_.exchange(false) && parts_.ai;
    Json e = event("ai");
    e["ready"] = false;
    emit(e);
    // The new tier's loader starts once the old models are out; it is counted as running from here
    // so that no recording start begins one in between. A loader still running for the old tier
    // notices the change when it ends and starts the new one itself.
    if (tier != "off" && model_loaded_.load() && parts_.ai && !ai_loading_.load()) {
      ai_loading_.store(true);
      start = true;
    }
  }
  if (unload_ai) _unload(*parts_.ai, IDENT);
  if (unload_fix) _unload(*parts_.ai, FIX_IDENT);
  if (start) {
    std::lock_guard<std::mutex> lock(state_mu_);
    ai_loading_.store(false);
    _start_ai();
  }
}

void Engine::_idle_watch() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      // The real clock sleeps here; only a test's destructor wakes the watcher early.
      if (stop_cv_.wait_for(lock, std::chrono::duration<double>(parts_.idle_period), [&] { return stopping_; }))
        return;
    }
    if (!parts_.ai) continue;
    bool unload_ai = false, unload_fix = false;
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (pending_.load() > 0 || parts_.clock() - ai_used_.load() <= parts_.ai_idle) continue;
      // A model on its way out counts as loading until it is gone, so that a recording start
      // meanwhile neither uses it nor finds it still loaded and calls it ready.
      if (ai_ready_.exchange(false)) unload_ai = !ai_loading_.exchange(true);
      if (fix_ready_.exchange(false)) unload_fix = !fix_loading_.exchange(true);
    }
    if (!unload_ai && !unload_fix) continue;
    if (unload_ai) _unload(*parts_.ai, IDENT);
    if (unload_fix) _unload(*parts_.ai, FIX_IDENT);
    std::lock_guard<std::mutex> lock(state_mu_);
    if (unload_ai) {
      ai_loading_.store(false);
      Json e = event("ai");
      e["ready"] = false;
      emit(e);
    }
    if (unload_fix) fix_loading_.store(false);
    // A recording that started meanwhile found a loader "running": start the real one now.
    if (recording_.load()) {
      if (!ai_ready_.load() && !ai_failed_.load()) _start_ai();
      _start_fix();
    }
  }
}

}  // namespace quibbet
