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

void Engine::_start_ai() {
  const std::string tier = ai_.get();
  if (tier == "off" || !parts_.ai) return;
  if (ai_loading_.exchange(true)) return;  // one loader at a time: test and set in one step
  ai_used_.store(parts_.clock());
  _spawn([this, tier] {
    const auto progress = [](const std::string& detail) {
      Json e = event("ai");
      e["ready"] = false;
      e["detail"] = detail;
      emit(e);
    };
    const std::optional<std::string> failure = parts_.ai->ensure_model(_ai_name(), progress, IDENT, "max", _ai_name());
    ai_loading_.store(false);
    if (ai_.get() != tier) {
      // The tier changed during the load: what was loaded is not wanted any more.
      parts_.ai->unload(IDENT);
      _start_ai();
      return;
    }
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
  });
}

void Engine::_start_fix() {
  if (ai_.get() != "off" || !parts_.ai) return;
  if (fix_ready_.load() || fix_failed_.load()) return;
  if (fix_loading_.exchange(true)) return;
  _spawn([this] {
    const auto quiet = [](const std::string&) {};
    const std::optional<std::string> failure = parts_.ai->ensure_model(FIX_MODEL, quiet, FIX_IDENT, "off", FIX_SOURCE);
    fix_loading_.store(false);
    if (failure) fix_failed_.store(true); else fix_ready_.store(true);
    if (ai_.get() != "off") _stop_fix();
  });
}

void Engine::_stop_ai() {
  ai_failed_.store(false);
  if (ai_ready_.exchange(false) && parts_.ai) parts_.ai->unload(IDENT);
  Json e = event("ai");
  e["ready"] = false;
  emit(e);
}

void Engine::_stop_fix() {
  if (fix_ready_.exchange(false) && parts_.ai) parts_.ai->unload(FIX_IDENT);
}

void Engine::_tier_changed() {
  _stop_ai();
  _stop_fix();
  if (ai_.get() != "off" && model_loaded_.load()) _start_ai();
}

void Engine::_idle_watch() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      // The real clock sleeps here; only a test's destructor wakes the watcher early.
      if (stop_cv_.wait_for(lock, std::chrono::duration<double>(parts_.idle_period), [&] { return stopping_; }))
        return;
    }
    if (pending_.load() == 0 && parts_.clock() - ai_used_.load() > parts_.ai_idle) {
      if (ai_ready_.load()) _stop_ai();
      _stop_fix();
    }
  }
}

}  // namespace quibbet
