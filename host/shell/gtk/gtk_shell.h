// The Linux shell: GTK 3 window with a WebKitGTK 4.1 view of the compiled-in page, an ayatana
// app indicator as the tray item, GtkMessageDialog for confirmations, SIGINT/SIGTERM as exit requests.
#pragma once

#include <memory>

#include "host/shell/shell.h"

namespace cuevane::host {

std::unique_ptr<Shell> make_gtk_shell();

}  // namespace cuevane::host
