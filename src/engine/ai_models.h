// The local AI models: which one should be loaded for the tier, loading it in the background, and
// unloading it when the tier changes or the engine has been idle. Two slots: the polish model of the
// "light" and "full" tiers and the small fix model of tier "off".
//
// Every call runs with the engine's lock held (the engine's steps: start-up, a settings change, a
// recording start, the idle watcher's look). Loads and unloads wait for the AI server, so they run on
// bodies handed to the injected spawner, never under the lock; each takes the lock again to record
// its end, announce it and start what was asked for meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/clock.h"
#include "engine/events.h"
#include "engine/ports.h"
#include "engine/settings.h"
#include "engine/thread_annotations.h"

namespace quibbet {

extern const char* const LIGHT_MODEL;  // polish model of the "light" tier
extern const char* const FIX_MODEL;    // the small model that removes leftover self-corrections
extern const char* const FIX_SOURCE;   // where the local AI server fetches the fix model from
inline constexpr const char* IDENT = "quibbet-polish";  // the polish model in the local AI server
inline constexpr const char* FIX_IDENT = "quibbet-fix";   // the fix model there

// A model's place in its lifecycle. Loading and Unloading last while a body waits for the AI server:
// nothing else starts on that slot meanwhile, and what was asked for is done when the body ends.
enum class SlotState { Off, Loading, Ready, Failed, Unloading };
const char* slot_name(SlotState state);

class AiModels {
 public:
  // Runs a body later, without the caller's lock held: on a thread of its own in production, when a
  // table test chooses in tests.
  using Spawn = std::function<void(std::function<void()>)>;

  // `engine_mu` is the engine's lock, which every call below expects held (checked at run time; the
  // engine's own field is checked by the compiler) and which bodies take to end a load or unload.
  // Without `ai` nothing ever loads.
  AiModels(Mutex& engine_mu, std::shared_ptr<AiPort> ai, EventWriter& events, Clock clock, Spawn spawn,
           double idle_seconds);
  AiModels(const AiModels&) = delete;
  AiModels& operator=(const AiModels&) = delete;

  // The recogniser is ready: the models of the tier last applied start loading, and with tier "off" a
  // polish model that an earlier run left loaded is unloaded.
  void start_up();
  // Every settings change. A new tier is announced ("ai": false); the old tier's models are unloaded
  // before the new tier's load begins. Another polish model within the same tier is used from the
  // next load on.
  void apply(const Settings& settings);
  // A recording started: the models count as used, and a model that is not loaded starts loading (a
  // failed polish model waits for a tier change; a failed fix model is never tried again).
  void recording_started();
  // The idle watcher's look: unless `busy` (a job pending), models unused for longer than the idle
  // time are unloaded, and "ai": false follows the polish model's unload.
  void idle_check(bool busy);

  SlotState polish() const;
  SlotState fix() const;

 private:
  struct Slot {
    SlotState state = SlotState::Off;
    bool again = false;  // asked for while unloading: start it once it is out
  };
  // What one spawned body does: unloads first, then the polish load reserved for it.
  struct Work {
    bool unload_polish = false, unload_fix = false;
    bool announce = false;  // "ai": false once the polish model is out
    bool load_polish = false;
    Tier tier = Tier::Off;
    std::string name;
  };

  // Marks the ready models as unloading: the work that unloads them.
  Work unload_ready() REQUIRES(mu_);
  void want_polish() REQUIRES(mu_);
  void want_fix() REQUIRES(mu_);
  void start_polish() REQUIRES(mu_);
  void start_fix() REQUIRES(mu_);
  void run(const Work& work) EXCLUDES(mu_);
  void load_polish(Tier tier, const std::string& name) EXCLUDES(mu_);
  void load_fix() EXCLUDES(mu_);
  void unload_stale() EXCLUDES(mu_);
  void unloaded_polish(bool announce) REQUIRES(mu_);
  void unloaded_fix() REQUIRES(mu_);

  Mutex& mu_;
  const std::shared_ptr<AiPort> ai_;
  EventWriter& events_;
  const Clock clock_;
  const Spawn spawn_;
  const double idle_seconds_;

  Slot polish_ GUARDED_BY(mu_), fix_ GUARDED_BY(mu_);
  Tier tier_ GUARDED_BY(mu_) = Settings().ai;  // the tier as last applied
  std::string polish_model_ GUARDED_BY(mu_);   // what a polish load of this tier loads
  bool started_ GUARDED_BY(mu_) = false;       // start_up has run: tier changes may load
  double used_ GUARDED_BY(mu_) = 0.0;          // when a recording or a load last used the models
};

}  // namespace quibbet
