// cuevane-desktop-app: the window with the control page, the tray item, the dispatch engine and
// the supervised desktop service.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "dispatch/desktop_system.h"
#include "dispatch/engine.h"
#include "host/engine_desktop_actions.h"
#include "host/host_app.h"
#include "host/shell/gtk/gtk_shell.h"

namespace {

constexpr const char* kUsage = R"(Usage: cuevane-desktop-app [--help]
Shows the Cuevane window, the control page of the presentation remote, with a tray icon (Show
Cuevane, Quit), and starts the desktop service that the watch talks to, over Bluetooth LE or an
internet relay. Each command from the watch becomes the right keys for the presentation that runs.
Only one copy runs per user: starting it again brings the running window to the front. Closing
the window, Quit, Ctrl+C or SIGTERM stop it and its desktop service.

  -h, --help  print this help and exit

Environment:
  CUEVANE_RELAY_URL     the relay of relay mode (default ws://127.0.0.1:8787)
  CUEVANE_DEFAULT_MODE  the mode at start: direct_bluetooth (default) or relay
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
