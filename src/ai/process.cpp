// What every platform's child processes share.
#include "ai/process.h"

namespace quibbet {

const char* run_error_name(RunError error) {
  switch (error) {
    case RunError::timeout: return "timeout";
    case RunError::not_found: return "missing";
    case RunError::permission_denied: return "denied";
    case RunError::os_error: return "error";
  }
  return "error";
}

}  // namespace quibbet
