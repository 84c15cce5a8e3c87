#include "ble-peripheral/bluez/bluez_peripheral_manager.h"

namespace cuevane::ble::bluez {

namespace {
constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* noAdapter = "No Bluetooth adapter is available";
constexpr int callTimeoutMs = 10000;
}  // namespace

// Completion of RegisterApplication or RegisterAdvertisement; dropped when a later
// remove/stop made it stale.
struct BluezPeripheralManager::Reply {
  BluezPeripheralManager* self;
  bool service;  // RegisterApplication, else RegisterAdvertisement
  unsigned generation;
};

BluezPeripheralManager::BluezPeripheralManager(PeripheralManagerDelegate& delegate, MainQueue& queue)
    : delegate_(delegate),
      queue_(queue),
      monitor_([this](ManagerState) { delegate_.peripheralManagerDidUpdateState(); },
               [this](GDBusConnection* connection) {
                 GattCallbacks callbacks;
                 callbacks.onWrite = [this](const WriteRequest& r) { delegate_.didReceiveWriteRequests({r}); };
                 callbacks.onSubscribe = [this](const CentralId& c, const std::string& uuid) {
                   delegate_.didSubscribe(c, uuid);
                 };
                 callbacks.onUnsubscribe = [this](const CentralId& c, const std::string& uuid) {
                   delegate_.didUnsubscribe(c, uuid);
                 };
                 callbacks.onReady = [this] { delegate_.isReadyToUpdateSubscribers(); };
                 callbacks.isBluez = [this](const char* sender) {
                   return !monitor_.bluezOwner().empty() && monitor_.bluezOwner() == sender;
                 };
                 callbacks.defer = [this](std::function<void()> task) { queue_.post(std::move(task)); };
                 application_ = std::make_unique<GattApplication>(connection, std::move(callbacks));
               },
               [this](const std::string& devicePath) {
                 if (application_) application_->deviceGone(centralIdFromDevicePath(devicePath));
               }),
      cancellable_(g_cancellable_new()) {}

BluezPeripheralManager::~BluezPeripheralManager() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void BluezPeripheralManager::callAdapter(const char* iface, const char* method, GVariant* params, Reply* reply) {
  const std::string& adapter =
      reply ? monitor_.adapterPath()
            : (std::string(iface) == gattManagerInterface ? registeredAdapter_ : advertisingAdapter_);
  g_dbus_connection_call(monitor_.connection(), "org.bluez", adapter.c_str(), iface, method, params, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_,
                         reply ? &BluezPeripheralManager::onReply : nullptr, reply);
}

void BluezPeripheralManager::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (value) g_variant_unref(value);
  Status outcome = Ok{};
  if (error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // we are going away
    }
    g_dbus_error_strip_remote_error(error);
    outcome = Err(error->message);
    g_error_free(error);
  }
  auto* self = reply->self;
  if (reply->service) {
    if (reply->generation != self->serviceGeneration_) return;
    self->delegate_.didAddService(outcome);
  } else {
    if (reply->generation != self->advertisingGeneration_) return;
    self->delegate_.didStartAdvertising(outcome);
  }
}

void BluezPeripheralManager::removeAllServices() {
  ++serviceGeneration_;
  if (!application_) return;
  if (!registeredAdapter_.empty()) {
    callAdapter(gattManagerInterface, "UnregisterApplication", g_variant_new("(o)", applicationPath), nullptr);
    registeredAdapter_.clear();
  }
  application_->unexportService();
}

void BluezPeripheralManager::addService(const ServiceSpec& service) {
  unsigned generation = ++serviceGeneration_;
  if (!application_ || monitor_.adapterPath().empty()) {
    queue_.post([this, generation] {
      if (generation == serviceGeneration_) delegate_.didAddService(Err(noAdapter));
    });
    return;
  }
  if (Status exported = application_->exportService(service); !exported) {
    queue_.post([this, generation, exported] {
      if (generation == serviceGeneration_) delegate_.didAddService(exported);
    });
    return;
  }
  registeredAdapter_ = monitor_.adapterPath();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // BlueZ reads the object tree (GetManagedObjects) before it replies, so this must stay async.
  callAdapter(gattManagerInterface, "RegisterApplication", g_variant_new("(oa{sv})", applicationPath, &options),
              new Reply{this, true, generation});
}

void BluezPeripheralManager::startAdvertising(const AdvertisementData& data) {
  unsigned generation = ++advertisingGeneration_;
  if (!application_ || monitor_.adapterPath().empty()) {
    queue_.post([this, generation] {
      if (generation == advertisingGeneration_) delegate_.didStartAdvertising(Err(noAdapter));
    });
    return;
  }
  if (Status exported = application_->exportAdvertisement(data); !exported) {
    queue_.post([this, generation, exported] {
      if (generation == advertisingGeneration_) delegate_.didStartAdvertising(exported);
    });
    return;
  }
  advertisingAdapter_ = monitor_.adapterPath();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  callAdapter(advertisingManagerInterface, "RegisterAdvertisement",
              g_variant_new("(oa{sv})", advertisementPath, &options), new Reply{this, false, generation});
}

void BluezPeripheralManager::stopAdvertising() {
  ++advertisingGeneration_;
  if (!application_ || advertisingAdapter_.empty()) return;
  callAdapter(advertisingManagerInterface, "UnregisterAdvertisement", g_variant_new("(o)", advertisementPath), nullptr);
  advertisingAdapter_.clear();
}

void BluezPeripheralManager::respondToRequest(const WriteRequest& request, AttResult result) {
  if (application_) application_->respond(request.id, result);
}

bool BluezPeripheralManager::updateValue(const Bytes& value, const std::string& characteristicUuid,
                                         const std::vector<CentralId>& centrals) {
  const NotifyResult result = application_ ? application_->notify(value, centrals) : NotifyResult::unreachable;
  if (result == NotifyResult::unreachable) {
    // The watch holds no subscription we know of (it left, or BlueZ never named it): say it
    // left, so the frame stays pending for the next watch instead of waiting for room that
    // will never come.
    for (const auto& central : centrals) {
      queue_.post([this, central, characteristicUuid] { delegate_.didUnsubscribe(central, characteristicUuid); });
    }
  }
  return result == NotifyResult::sent;
}

}  // namespace cuevane::ble::bluez
