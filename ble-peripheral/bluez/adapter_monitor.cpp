#include "ble-peripheral/bluez/adapter_monitor.h"

#include <cstring>
#include <map>

namespace cuevane::ble::bluez {

namespace {
constexpr const char* bluezName = "org.bluez";
constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
}  // namespace

AdapterMonitor::AdapterMonitor(std::function<void(ManagerState)> onState,
                               std::function<void(GDBusConnection*)> onConnection,
                               std::function<void(const std::string&)> onDeviceGone)
    : onState_(std::move(onState)), onConnection_(std::move(onConnection)), onDeviceGone_(std::move(onDeviceGone)) {
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &AdapterMonitor::onBus, this);
}

AdapterMonitor::~AdapterMonitor() {
  g_cancellable_cancel(cancellable_);
  if (nameWatch_) g_bus_unwatch_name(nameWatch_);
  if (connection_ && signalSubscription_) g_dbus_connection_signal_unsubscribe(connection_, signalSubscription_);
  if (connection_) {
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_object_unref(connection_);
  }
  g_object_unref(cancellable_);
}

void AdapterMonitor::report(ManagerState state) {
  if (reported_ && state == state_) return;
  reported_ = true;
  state_ = state;
  onState_(state);
}

void AdapterMonitor::onBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (!connection) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // No system bus: Bluetooth's state cannot be known. We wait quietly; no retry loop.
    if (!cancelled) static_cast<AdapterMonitor*>(data)->report(ManagerState::unknown);
    return;
  }
  auto* self = static_cast<AdapterMonitor*>(data);
  self->connection_ = connection;
  // A lost system bus must not end the helper; it only makes Bluetooth unusable.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer me) {
                     auto* monitor = static_cast<AdapterMonitor*>(me);
                     monitor->bluezPresent_ = false;
                     monitor->bluezOwner_.clear();
                     monitor->adapterPath_.clear();
                     monitor->report(ManagerState::unknown);
                   }),
                   self);
  self->onConnection_(connection);
  self->signalSubscription_ =
      g_dbus_connection_signal_subscribe(connection, bluezName, nullptr, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &AdapterMonitor::onSignal, self, nullptr);
  self->nameWatch_ =
      g_bus_watch_name_on_connection(connection, bluezName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &AdapterMonitor::onNameAppeared, &AdapterMonitor::onNameVanished, self, nullptr);
}

void AdapterMonitor::onNameAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* self = static_cast<AdapterMonitor*>(data);
  self->bluezPresent_ = true;
  self->bluezOwner_ = owner;
  self->refresh();
}

void AdapterMonitor::onNameVanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<AdapterMonitor*>(data);
  self->bluezPresent_ = false;
  self->bluezOwner_.clear();
  self->adapterPath_.clear();
  self->report(ManagerState::unknown);
}

void AdapterMonitor::onSignal(GDBusConnection*, const char*, const char* path, const char* iface, const char* signal,
                              GVariant* params, gpointer data) {
  auto* self = static_cast<AdapterMonitor*>(data);
  bool relevant = std::strcmp(iface, "org.freedesktop.DBus.ObjectManager") == 0;
  if (relevant && std::strcmp(signal, "InterfacesRemoved") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
    const char* removed = nullptr;
    const char** interfaces = nullptr;
    g_variant_get(params, "(&o^a&s)", &removed, &interfaces);
    for (const char** i = interfaces; i && *i; ++i) {
      if (std::strcmp(*i, deviceInterface) == 0) self->onDeviceGone_(removed);
    }
    g_free(interfaces);
  }
  // Devices change properties all the time (RSSI...); only the adapter's matter here, and a
  // device's link dropping.
  if (std::strcmp(iface, "org.freedesktop.DBus.Properties") == 0 && std::strcmp(signal, "PropertiesChanged") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const char* changed = nullptr;
    g_variant_get_child(params, 0, "&s", &changed);
    relevant = std::strcmp(changed, adapterInterface) == 0;
    if (std::strcmp(changed, deviceInterface) == 0) {
      GVariant* properties = g_variant_get_child_value(params, 1);
      gboolean connected = TRUE;
      if (g_variant_lookup(properties, "Connected", "b", &connected) && !connected) self->onDeviceGone_(path);
      g_variant_unref(properties);
    }
  }
  if (relevant && self->bluezPresent_) self->refresh();
}

// Re-reads the whole object tree: cheap (a handful of objects) and never out of step.
void AdapterMonitor::refresh() {
  g_dbus_connection_call(connection_, bluezName, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                         nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                         &AdapterMonitor::onManagedObjects, this);
}

void AdapterMonitor::onManagedObjects(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    bool denied = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
    g_error_free(error);
    if (cancelled) return;
    static_cast<AdapterMonitor*>(data)->report(denied ? ManagerState::unauthorized : ManagerState::unknown);
    return;
  }
  auto* self = static_cast<AdapterMonitor*>(data);
  struct Adapter {
    bool gatt = false, advertising = false, powered = false;
  };
  std::map<std::string, Adapter> adapters;  // sorted: hci0 before hci1
  GVariantIter* objects = nullptr;
  g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariant* adapterProps = g_variant_lookup_value(interfaces, adapterInterface, nullptr);
    if (!adapterProps) continue;
    Adapter adapter;
    gboolean powered = FALSE;
    if (g_variant_lookup(adapterProps, "Powered", "b", &powered)) adapter.powered = powered;
    g_variant_unref(adapterProps);
    GVariant* probe = g_variant_lookup_value(interfaces, gattManagerInterface, nullptr);
    adapter.gatt = probe != nullptr;
    if (probe) g_variant_unref(probe);
    probe = g_variant_lookup_value(interfaces, advertisingManagerInterface, nullptr);
    adapter.advertising = probe != nullptr;
    if (probe) g_variant_unref(probe);
    adapters[path] = adapter;
  }
  g_variant_iter_free(objects);
  g_variant_unref(reply);

  // The first adapter that can serve GATT; BlueZ may publish the advertising manager only
  // while the adapter is powered, so that one is checked only for a powered adapter.
  self->adapterPath_.clear();
  for (const auto& [adapterPath, adapter] : adapters) {
    if (!adapter.gatt) continue;
    self->adapterPath_ = adapterPath;
    if (!adapter.powered) return self->report(ManagerState::poweredOff);
    return self->report(adapter.advertising ? ManagerState::poweredOn : ManagerState::unsupported);
  }
  self->report(ManagerState::unsupported);
}

}  // namespace cuevane::ble::bluez
