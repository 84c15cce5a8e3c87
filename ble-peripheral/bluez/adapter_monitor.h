// Follows BlueZ on the system bus and turns what it sees into a peripheral-manager state:
// no system bus or no BlueZ -> unknown, BlueZ without an LE adapter -> unsupported, access denied
// -> unauthorized, then the adapter's Powered property -> powered off / powered on.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "ble-peripheral/peripheral_manager.h"

namespace cuevane::ble::bluez {

class AdapterMonitor {
 public:
  // `onState` runs on the main context whenever the derived state changes (and once at first).
  // `onConnection` runs once when the system bus is reached. `onDeviceGone` gets the object path
  // of a device whose link dropped (Connected turned false, or the device was removed).
  AdapterMonitor(std::function<void(ManagerState)> onState, std::function<void(GDBusConnection*)> onConnection,
                 std::function<void(const std::string& devicePath)> onDeviceGone);
  ~AdapterMonitor();
  AdapterMonitor(const AdapterMonitor&) = delete;
  AdapterMonitor& operator=(const AdapterMonitor&) = delete;

  ManagerState state() const { return state_; }
  // Object path of the adapter in use ("/org/bluez/hci0"), empty when there is none.
  const std::string& adapterPath() const { return adapterPath_; }
  GDBusConnection* connection() const { return connection_; }
  // Unique bus name of the running BlueZ (":1.5"), empty while there is none.
  const std::string& bluezOwner() const { return bluezOwner_; }

 private:
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onNameAppeared(GDBusConnection*, const char*, const char* owner, gpointer self);
  static void onNameVanished(GDBusConnection*, const char*, gpointer self);
  static void onSignal(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* signal,
                       GVariant* params, gpointer self);
  static void onManagedObjects(GObject* source, GAsyncResult* result, gpointer self);
  void refresh();
  void report(ManagerState state);

  std::function<void(ManagerState)> onState_;
  std::function<void(GDBusConnection*)> onConnection_;
  std::function<void(const std::string&)> onDeviceGone_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint nameWatch_ = 0;
  guint signalSubscription_ = 0;
  bool bluezPresent_ = false;
  std::string bluezOwner_;
  bool reported_ = false;
  ManagerState state_ = ManagerState::unknown;
  std::string adapterPath_;
};

}  // namespace cuevane::ble::bluez
