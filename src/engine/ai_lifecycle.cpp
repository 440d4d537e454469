// Which local AI model should be loaded, loading it in the background, and unloading it when the tier
// changes or the engine has been idle. Loads and unloads wait for the AI server lock, never on the
// key-hook thread or the job worker.
#include "engine/engine.h"

namespace quibbet {

const char* const LIGHT_MODEL = "qwen/qwen3-1.7b";
const char* const FIX_MODEL = "qwen2.5-0.5b-instruct";
const char* const FIX_SOURCE = "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF";

namespace {

// The polish model of a tier.
std::string model_of(const Settings& settings) {
  return settings.ai == Tier::Light ? LIGHT_MODEL : settings.ai_model;
}

// A load that throws instead of answering fails with this text.
Status load(AiPort& ai, const ModelRequest& request, const AiPort::Progress& progress) {
  try {
    return ai.ensure_model(request, progress);
  } catch (...) {
    return Status::failed("LM Studio could not load '" + request.model + "'; using plain cleanup");
  }
}

void unload(AiPort& ai, const char* ident) {
  try {
    ai.unload(ident);
  } catch (...) {
    // Unloading never fails the engine; the model stays until the server drops it.
  }
}

}  // namespace

void Engine::start_ai() {
  const auto settings = settings_.get();
  if (settings->ai == Tier::Off || !parts_.ai) return;
  if (polish_.loading.load()) return;  // one loader at a time
  polish_.loading.store(true);
  ai_used_.store(parts_.clock());
  spawn([this, tier = settings->ai, name = model_of(*settings)] { load_ai(tier, name); });
}

void Engine::load_ai(Tier tier, const std::string& name) {
  const Status loaded =
      load(*parts_.ai, {name, IDENT, "max", name}, [this](const std::string& detail) { events_.ai_loading(detail); });
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (settings_.get()->ai == tier) {
      polish_.loading.store(false);
      if (!loaded.is_ok()) {
        polish_.failed.store(true);
        events_.error(loaded.message());
      } else {
        polish_.ready.store(true);
        events_.ai(true);
      }
      return;
    }
    // The tier changed during the load: what was loaded is not wanted any more. The slot stays
    // "loading" until it is unloaded, so that no other loader finds it still there and calls it ready.
  }
  unload(*parts_.ai, IDENT);
  std::lock_guard<std::mutex> lock(state_mu_);
  polish_.loading.store(false);
  start_ai();
}

void Engine::start_fix() {
  if (settings_.get()->ai != Tier::Off || !parts_.ai) return;
  if (fix_.ready.load() || fix_.failed.load() || fix_.loading.load()) return;
  fix_.loading.store(true);
  spawn([this] { load_fix(); });
}

void Engine::load_fix() {
  const Status loaded = load(*parts_.ai, {FIX_MODEL, FIX_IDENT, "off", FIX_SOURCE}, [](const std::string&) {});
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    const bool wanted = settings_.get()->ai == Tier::Off;
    if (!loaded.is_ok()) {
      fix_.failed.store(true);  // silent and final
    } else if (wanted) {
      fix_.ready.store(true);
    }
    if (!loaded.is_ok() || wanted) {
      fix_.loading.store(false);
      return;
    }
  }
  // The tier changed during the load: unload what was loaded (still counted as loading meanwhile).
  unload(*parts_.ai, FIX_IDENT);
  std::lock_guard<std::mutex> lock(state_mu_);
  fix_.loading.store(false);
}

Engine::TierSwitch Engine::begin_tier_switch(Tier tier) {
  TierSwitch change;
  polish_.failed.store(false);
  change.unload_ai = polish_.ready.exchange(false) && parts_.ai;
  change.unload_fix = fix_.ready.exchange(false) && parts_.ai;
  events_.ai(false);
  // The new tier's loader starts once the old models are out; it is counted as running from here so
  // that no recording start begins one in between. A loader still running for the old tier notices
  // the change when it ends and starts the new one itself.
  if (tier != Tier::Off && model_loaded_.load() && parts_.ai && !polish_.loading.load()) {
    polish_.loading.store(true);
    change.start = true;
  }
  return change;
}

void Engine::finish_tier_switch(const TierSwitch& change) {
  if (change.unload_ai) unload(*parts_.ai, IDENT);
  if (change.unload_fix) unload(*parts_.ai, FIX_IDENT);
  if (change.start) {
    std::lock_guard<std::mutex> lock(state_mu_);
    polish_.loading.store(false);
    start_ai();
  }
}

void Engine::idle_watch() {
  // The real clock sleeps here; only a test's destructor wakes the watcher early.
  while (!stop_.wait_for(parts_.idle_period)) {
    if (!parts_.ai) continue;
    bool unload_ai = false, unload_fix = false;
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (pending_.load() > 0 || parts_.clock() - ai_used_.load() <= parts_.ai_idle) continue;
      // A model on its way out counts as loading until it is gone, so that a recording start
      // meanwhile neither uses it nor finds it still loaded and calls it ready.
      if (polish_.ready.exchange(false)) unload_ai = !polish_.loading.exchange(true);
      if (fix_.ready.exchange(false)) unload_fix = !fix_.loading.exchange(true);
    }
    if (!unload_ai && !unload_fix) continue;
    if (unload_ai) unload(*parts_.ai, IDENT);
    if (unload_fix) unload(*parts_.ai, FIX_IDENT);
    std::lock_guard<std::mutex> lock(state_mu_);
    if (unload_ai) {
      polish_.loading.store(false);
      events_.ai(false);
    }
    if (unload_fix) fix_.loading.store(false);
    // A recording that started meanwhile found a loader "running": start the real one now.
    if (keys_.recording) {
      if (!polish_.ready.load() && !polish_.failed.load()) start_ai();
      start_fix();
    }
  }
}

}  // namespace quibbet
