#include "keys/paste_keys.h"

namespace quibbet {

// Every application here pastes with the platform's own paste shortcut.
std::string paste_keys_in_front() { return "ctrl+v"; }

}  // namespace quibbet
