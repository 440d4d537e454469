#include "engine/ai_models.h"

#include <utility>

namespace quibbet {

const char* const LIGHT_MODEL = "qwen/qwen3-1.7b";
const char* const FIX_MODEL = "qwen2.5-0.5b-instruct";
const char* const FIX_SOURCE = "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF";

const char* slot_name(SlotState state) {
  switch (state) {
    case SlotState::Off: return "off";
    case SlotState::Loading: return "loading";
    case SlotState::Ready: return "ready";
    case SlotState::Failed: return "failed";
    case SlotState::Unloading: return "unloading";
  }
  return "?";
}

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

AiModels::AiModels(Mutex& engine_mu, std::shared_ptr<AiPort> ai, EventWriter& events, Clock clock, Spawn spawn,
                   double idle_seconds)
    : mu_(engine_mu),
      ai_(std::move(ai)),
      events_(events),
      clock_(std::move(clock)),
      spawn_(std::move(spawn)),
      idle_seconds_(idle_seconds) {
  used_ = clock_();
}

void AiModels::start_up() {
  mu_.assert_held();
  started_ = true;
  start_polish();
  if (tier_ == Tier::Off && ai_ && polish_.state == SlotState::Off) {
    // A polish model left loaded by an earlier run would hold memory for nothing.
    polish_.state = SlotState::Unloading;
    spawn_([this] { unload_stale(); });
  }
  start_fix();
}

void AiModels::apply(const Settings& settings) {
  mu_.assert_held();
  polish_model_ = model_of(settings);
  if (settings.ai == tier_) return;
  tier_ = settings.ai;
  events_.ai(false);
  if (!ai_) return;
  Work work = unload_ready();
  if (polish_.state == SlotState::Failed) polish_.state = SlotState::Off;  // a new tier tries again
  // A load still running for the old tier sees the change when it ends and starts the new one itself;
  // a polish model on its way out is followed by the new tier's load.
  if (polish_.state == SlotState::Unloading) polish_.again = true;
  if (tier_ != Tier::Off && started_ && polish_.state == SlotState::Off) {
    // The new tier's load waits until the old models are out, and counts as running from here so that
    // no recording start begins another one in between.
    polish_.state = SlotState::Loading;
    used_ = clock_();
    work.load_polish = true;
    work.tier = tier_;
    work.name = polish_model_;
  }
  if (work.unload_polish || work.unload_fix || work.load_polish) spawn_([this, work] { run(work); });
}

void AiModels::recording_started() {
  mu_.assert_held();
  used_ = clock_();
  want_polish();
  want_fix();
}

void AiModels::idle_check(bool busy) {
  mu_.assert_held();
  if (!ai_ || busy || clock_() - used_ <= idle_seconds_) return;
  Work work = unload_ready();
  work.announce = true;
  if (work.unload_polish || work.unload_fix) spawn_([this, work] { run(work); });
}

SlotState AiModels::polish() const {
  mu_.assert_held();
  return polish_.state;
}

SlotState AiModels::fix() const {
  mu_.assert_held();
  return fix_.state;
}

AiModels::Work AiModels::unload_ready() {
  Work work;
  work.unload_polish = polish_.state == SlotState::Ready;
  work.unload_fix = fix_.state == SlotState::Ready;
  if (work.unload_polish) polish_.state = SlotState::Unloading;
  if (work.unload_fix) fix_.state = SlotState::Unloading;
  return work;
}

void AiModels::want_polish() {
  if (polish_.state == SlotState::Unloading) polish_.again = true;
  start_polish();
}

void AiModels::want_fix() {
  if (fix_.state == SlotState::Unloading) fix_.again = true;
  start_fix();
}

void AiModels::start_polish() {
  if (!ai_ || !started_ || tier_ == Tier::Off || polish_.state != SlotState::Off) return;
  polish_.state = SlotState::Loading;
  used_ = clock_();
  spawn_([this, tier = tier_, name = polish_model_] { load_polish(tier, name); });
}

void AiModels::start_fix() {
  if (!ai_ || !started_ || tier_ != Tier::Off || fix_.state != SlotState::Off) return;
  fix_.state = SlotState::Loading;
  spawn_([this] { load_fix(); });
}

void AiModels::run(const Work& work) {
  if (work.unload_polish) unload(*ai_, IDENT);
  if (work.unload_fix) unload(*ai_, FIX_IDENT);
  if (work.unload_polish || work.unload_fix) {
    MutexLock lock(mu_);
    if (work.unload_fix) unloaded_fix();
    if (work.unload_polish) unloaded_polish(work.announce);
  }
  if (work.load_polish) load_polish(work.tier, work.name);
}

void AiModels::load_polish(Tier tier, const std::string& name) {
  const Status loaded =
      load(*ai_, {name, IDENT, "max", name}, [this](const std::string& detail) { events_.ai_loading(detail); });
  {
    MutexLock lock(mu_);
    if (tier_ == tier) {
      if (!loaded.is_ok()) {
        polish_.state = SlotState::Failed;
        events_.error(loaded.message());
      } else {
        polish_.state = SlotState::Ready;
        events_.ai(true);
      }
      return;
    }
    // The tier changed during the load: what was loaded is not wanted any more. The slot is
    // "unloading" until it is out, so that no other load finds it still there and calls it ready;
    // then the new tier's load starts.
    polish_.state = SlotState::Unloading;
    polish_.again = true;
  }
  unload(*ai_, IDENT);
  MutexLock lock(mu_);
  unloaded_polish(false);
}

void AiModels::load_fix() {
  const Status loaded = load(*ai_, {FIX_MODEL, FIX_IDENT, "off", FIX_SOURCE}, [](const std::string&) {});
  {
    MutexLock lock(mu_);
    if (!loaded.is_ok()) {
      fix_.state = SlotState::Failed;  // silent and final
      return;
    }
    if (tier_ == Tier::Off) {
      fix_.state = SlotState::Ready;
      return;
    }
    // The tier changed during the load: unload what was loaded.
    fix_.state = SlotState::Unloading;
  }
  unload(*ai_, FIX_IDENT);
  MutexLock lock(mu_);
  unloaded_fix();
}

void AiModels::unload_stale() {
  try {
    if (ai_->loaded(IDENT)) ai_->unload(IDENT);
  } catch (...) {
    // The server could not tell: a stale model stays until the server drops it.
  }
  MutexLock lock(mu_);
  unloaded_polish(false);
}

void AiModels::unloaded_polish(bool announce) {
  polish_.state = SlotState::Off;
  if (announce) events_.ai(false);
  if (std::exchange(polish_.again, false)) start_polish();
}

void AiModels::unloaded_fix() {
  fix_.state = SlotState::Off;
  if (std::exchange(fix_.again, false)) start_fix();
}

}  // namespace quibbet
