// macOS: the frontmost application through AppKit. Windows have no title here, and no lone modifier
// opens a menu, so there is nothing to mask.
#import <AppKit/AppKit.h>

#include "keys/foreground.h"

namespace quibbet {

AppIdentity foreground_app() {
  @autoreleasepool {
    @try {
      NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
      NSURL* executable = app.executableURL;
      NSString* name = executable.lastPathComponent;
      if (name == nil) return {};
      const char* utf8 = name.lowercaseString.UTF8String;
      if (utf8 == nullptr) return {};
      return {utf8, ""};
    } @catch (NSException*) {
      return {};
    }
  }
}

void mask_menu() {}

}  // namespace quibbet
