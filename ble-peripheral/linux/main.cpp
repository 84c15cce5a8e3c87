// cuevane-ble-peripheral: publishes the watch's GATT service, reports command frames to its
// controller as JSON lines on stdout and notifies the controller's acknowledgements to the watch.
// Reads no arguments and no environment of its own; stops on {"type":"shutdown"}, SIGINT or
// SIGTERM, always with status 0.
#include <glib.h>
#include <unistd.h>

#include "ble-peripheral/bluez/bluez_peripheral_manager.h"
#include "ble-peripheral/cuevane_ble_peripheral.h"
#include "ble-peripheral/linux/glib_main_queue.h"
#include "ble-peripheral/linux/process_io.h"

int main() {
  using namespace cuevane::ble;
  GlibMainQueue queue;
  MonotonicClock clock;
  StdioEventOutput output;

  // The one controller object; it lives until the process ends.
  auto* peripheral =
      new CuevaneBlePeripheral(PeripheralEnvironment{queue, clock, output, [](int status) { ::_exit(status); }},
                               [&queue](PeripheralManagerDelegate& delegate) {
                                 return std::make_unique<bluez::BluezPeripheralManager>(delegate, queue);
                               });

  startInputReader(queue, [peripheral](const std::string& line) { peripheral->handleInputLine(line); });
  installSignalForwarding([peripheral] { peripheral->shutdown(); });

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
