// The engine's parts on this machine: the real recorder, recogniser, text pipeline and local AI.
#pragma once

#include "engine/engine.h"
#include "text/rules.h"

namespace quibbet {

// The compiled word rules the engine passes around without looking inside.
struct CompiledWords {
  Rules rules;
};

// The text pipeline on the real tidy, finishing, conversion and word-list code.
TextPort real_text_port();

// Every part of a production engine, driving `keyboard`.
EngineParts production_parts(Keyboard& keyboard);

}  // namespace quibbet
