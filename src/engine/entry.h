// What the engine's entry needs from the operating system before anything else runs; one
// entry_<platform>.cpp defines these.
#pragma once

#include <string>
#include <vector>

namespace quibbet {

// The program's arguments after its name, as UTF-8, whatever the system's own encoding of them.
std::vector<std::string> program_arguments(int argc, char** argv);

// Standard input and output carry our bytes unchanged: no line-end translation and no byte that
// ends the input early.
void use_binary_standard_streams();

}  // namespace quibbet
