// The engine's parts on this machine: the real recorder, recogniser and local AI.
#pragma once

#include "engine/engine.h"

namespace quibbet {

// Every part of a production engine, driving `keyboard` and writing its events to `events`.
EngineParts production_parts(Keyboard& keyboard, EventWriter& events);

}  // namespace quibbet
