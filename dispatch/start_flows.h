// START_PRESENTATION for every kind of target.
#pragma once

#include <string>

#include "common/result.h"
#include "dispatch/catalogue.h"
#include "dispatch/desktop_system.h"
#include "dispatch/safari.h"

namespace cuevane::dispatch {

// Starts the presentation on the target (focused_window when absent).
Result<std::string> dispatch_start_presentation(DesktopSystem& system, SafariOwnership& safari,
                                                std::string_view target_id);

}  // namespace cuevane::dispatch
