// Opening the system's Accessibility settings (one implementation per platform).
#pragma once

#include "common/result.h"

namespace cuevane::host {

// Blocks until the system has taken the request; fails with "Failed to open Accessibility
// Settings." or "Failed to open Accessibility Settings: " and the system's error.
Status open_accessibility_settings();

}  // namespace cuevane::host
