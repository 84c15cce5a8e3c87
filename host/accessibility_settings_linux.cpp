// Linux has no Accessibility settings pane to open (and `open` there is openvt): the request
// fails the way a failed opener does on macOS, so the page shows its usual hint.
#include "host/accessibility_settings.h"

namespace cuevane::host {

Status open_accessibility_settings() { return Err{"Failed to open Accessibility Settings."}; }

}  // namespace cuevane::host
