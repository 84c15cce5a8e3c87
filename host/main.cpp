// cuevane-desktop-app: the window with the control page, the tray item, the dispatch engine and
// the supervised desktop service.
#include <csignal>

#include "dispatch/desktop_system.h"
#include "dispatch/engine.h"
#include "host/engine_desktop_actions.h"
#include "host/host_app.h"
#include "host/shell/gtk/gtk_shell.h"

int main() {
  // Writing to a service that has gone away must be an error, not the end of the host.
  std::signal(SIGPIPE, SIG_IGN);
  auto system = cuevane::dispatch::make_platform_desktop_system();
  cuevane::dispatch::DispatchEngine engine(*system);
  cuevane::host::EngineDesktopActions actions(engine);
  auto shell = cuevane::host::make_gtk_shell();
  int status;
  {
    cuevane::host::HostApp app(*shell, actions);
    status = shell->run(app);
  }
  return status;
}
