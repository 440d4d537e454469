// Which desktop the engine runs on.
#pragma once

namespace quibbet {

// True on macOS. Every platform difference in the engine tests this one value, and every other
// platform takes the Windows path. Defined once per platform file (platform_mac.cpp, platform_win.cpp,
// platform_x11.cpp), so shared code needs no conditional compilation.
extern const bool MAC;

}  // namespace quibbet
