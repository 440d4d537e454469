// The engine's parts on this machine: the real recorder, recogniser and local AI.
#pragma once

#include <functional>

#include "engine/engine.h"

namespace quibbet {

// Every part of a production engine, driving `keyboard` and writing its events to `events`.
EngineParts production_parts(Keyboard& keyboard, EventWriter& events);

// The engine program's main: sets up the process, reads the settings argument, builds the engine on
// the production parts (changed by `adjust` first when given: test builds only) and runs it.
int run_engine_program(int argc, char** argv, const std::function<void(EngineParts&)>& adjust = {});

}  // namespace quibbet
