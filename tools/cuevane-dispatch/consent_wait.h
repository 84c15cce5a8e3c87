// Asking a Wayland desktop for the right to send keys from a terminal. Where the desktop asks the
// user first (the remote-desktop portal of GNOME and KDE), a one-shot run cannot point at a button
// of Cuevane's window: it asks itself, the desktop shows its own dialog, and the run waits for the
// answer, bounded, wording a refusal for the terminal.
#pragma once

#include <chrono>
#include <functional>

#include "common/result.h"
#include "dispatch/desktop_system.h"

namespace cuevane::tools {

struct ConsentWait {
  std::chrono::milliseconds bound{60000};  // how long the user has to answer the dialog
  // A consent the desktop kept comes back without a dialog, well within this; only a wait longer
  // than it is said to be one for the user.
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds poll{50};
};

// Ok when keys may be sent, or when the cause is one that asking cannot lift (the engine words
// those). Otherwise asks the desktop, calls `waiting` once if the answer does not come within the
// quiet time, and waits for it; an error names a refusal, a session the desktop ended, or no
// answer within the bound. Waits only through system.sleep_for.
Status wait_for_consent(dispatch::DesktopSystem& system, const std::function<void()>& waiting, ConsentWait wait = {});

}  // namespace cuevane::tools
