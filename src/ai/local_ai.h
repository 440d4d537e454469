// The engine's view of the local AI: getting models into the local server, and the three things it
// asks of them. The engine holds one LocalAi (ai/lm_studio.h in the product, a fake in its tests).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keys/app_identity.h"

namespace quibbet {

// The identifiers under which our models are loaded and addressed in the server.
inline constexpr const char* IDENT = "quibbet-polish";  // the polish model of the "light" and "full" tiers
inline constexpr const char* FIX_IDENT = "quibbet-fix";  // the small correction-fix model

class LocalAi {
 public:
  // Progress of a load, such as "downloading qwen/qwen3-4b-2507…".
  using Say = std::function<void(const std::string&)>;

  virtual ~LocalAi() = default;

  // The defaults below are the product's. They apply to calls through a LocalAi; implementations
  // declare none of their own.

  // Brings the server up and makes sure a model is loaded under `ident`, fetching `model` (from
  // `source`, or by its own name when `source` is empty) when a first load fails. Nothing when the
  // identifier is ready, otherwise a failure text that ends in "; using plain cleanup". Blocks for
  // as long as the steps take (a download can take an hour), holding the lock that serialises
  // every start, load, download and unload; `say` is called on this thread under that lock and must
  // not call ensure_model or unload.
  virtual std::optional<std::string> ensure_model(const std::string& model, const Say& say = {},
                                                  const std::string& ident = IDENT,
                                                  const std::string& gpu = "max",
                                                  const std::string& source = "") = 0;

  // Whether the server reports a model loaded under `ident`; false on any failure. Takes no lock.
  virtual bool loaded(const std::string& ident = IDENT) = 0;

  // Unloads `ident`; failures are ignored. Waits for a start, load or download under way.
  virtual void unload(const std::string& ident = IDENT) = 0;

  // The dictation rewritten by the polish model in the register of `app`, keeping the words of
  // `keep` exactly as written; nothing when the text is too short to be worth it or anything fails.
  virtual std::optional<std::string> polish(const std::string& text, const AppIdentity& app,
                                            const std::vector<std::string>& keep) = 0;

  // The dictation with a spoken self-correction resolved by the fix model, when it has a correction
  // cue and the answer only deletes words; nothing otherwise.
  virtual std::optional<std::string> fix(const std::string& text) = 0;

  // The spoken instruction applied to the selection (empty or blank: nothing selected) by the polish
  // model; nothing when anything fails or the answer is empty.
  virtual std::optional<std::string> rewrite(const std::string& instruction, const std::string& selection) = 0;
};

}  // namespace quibbet
