// PeripheralManager on BlueZ over D-Bus (GDBus, system bus). The adapter monitor supplies the
// state; GattApplication supplies the objects BlueZ calls into; this class registers them with
// the adapter's GattManager1 and LEAdvertisingManager1 and relays BlueZ's calls to the delegate.
//
// Where BlueZ differs from CoreBluetooth:
// - answers travel as BlueZ error names (GattApplication::errorNameFor); "insufficient
//   resources" has no name and goes out as BlueZ's application error;
// - BlueZ asks for notifications once per characteristic (AcquireNotify naming the first
//   subscribing device, or StartNotify naming nobody) and sends them to every subscribed device;
//   Subscribers works out which devices we can know of (see subscribers.h), and a device whose
//   link drops leaves;
// - a full notification socket is the transmit-queue back-pressure; room again is readiness.
#pragma once

#include <memory>

#include "ble-peripheral/bluez/adapter_monitor.h"
#include "ble-peripheral/bluez/gatt_application.h"
#include "ble-peripheral/main_queue.h"
#include "ble-peripheral/peripheral_manager.h"

namespace cuevane::ble::bluez {

class BluezPeripheralManager final : public PeripheralManager {
 public:
  BluezPeripheralManager(PeripheralManagerDelegate& delegate, MainQueue& queue);
  ~BluezPeripheralManager() override;

  ManagerState state() const override { return monitor_.state(); }
  void removeAllServices() override;
  void addService(const ServiceSpec& service) override;
  void startAdvertising(const AdvertisementData& data) override;
  void stopAdvertising() override;
  void respondToRequest(const WriteRequest& request, AttResult result) override;
  bool updateValue(const Bytes& value, const std::string& characteristicUuid,
                   const std::vector<CentralId>& centrals) override;

 private:
  struct Reply;
  void callAdapter(const char* iface, const char* method, GVariant* params, Reply* reply);
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);

  PeripheralManagerDelegate& delegate_;
  MainQueue& queue_;
  AdapterMonitor monitor_;
  std::unique_ptr<GattApplication> application_;
  std::string registeredAdapter_;  // where the application was registered, or empty
  std::string advertisingAdapter_;
  unsigned serviceGeneration_ = 0;
  unsigned advertisingGeneration_ = 0;
  GCancellable* cancellable_;
};

}  // namespace cuevane::ble::bluez
