// libFuzzer: controller input (split into lines as the reader thread does) through
// handleInputLine, with a connected watch and the delayed flushes running.
#include <cstdint>
#include <cstdlib>

#include "ble-peripheral/gatt_identifiers.h"
#include "ble-peripheral/linux/process_io.h"
#include "ble-peripheral/tests/fake_peripheral_manager.h"

using namespace cuevane::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::PeripheralFixture fixture;
  fixture.manager->currentState = ManagerState::poweredOn;
  fixture.peripheral->peripheralManagerDidUpdateState();
  fixture.peripheral->didAddService(cuevane::Ok{});
  fixture.peripheral->didSubscribe("watch", std::string(acknowledgementCharacteristicUUID));
  fixture.manager->acceptUpdates = size % 2 == 0;

  cuevane::LineSplitter splitter = controllerLineSplitter([&](std::string line) {
    fixture.peripheral->handleInputLine(line);
    fixture.queue.advance(0.03);
    if (fixture.output.log.size() > 1000) fixture.output.log.clear();
  });
  splitter.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  splitter.finish();
  fixture.queue.advance(1.0);

  // Every notified frame respects the air limit.
  for (const auto& update : fixture.manager->updates)
    if (update.frame.size() > frameMaxBytes) std::abort();
  return 0;
}
