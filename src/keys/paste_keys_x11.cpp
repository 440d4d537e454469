/*
 * Picks the paste shortcut from the foreground application's executable name.
 */
#include "keys/foreground.h"
#include "keys/paste_keys.h"

namespace quibbet {

std::string paste_keys_in_front() { return linux_paste_keys(foreground_app().exe); }

}  // namespace quibbet
