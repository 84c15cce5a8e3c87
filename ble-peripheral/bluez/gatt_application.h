// Our side of BlueZ's GATT server and advertising APIs: the application object tree (an
// ObjectManager root, one GattService1, its GattCharacteristic1 objects) and one
// LEAdvertisement1 object, exported on the system bus connection. BlueZ calls into these objects;
// this class turns the calls into plain callbacks and keeps the notification sockets.
//
// Threading: main context only (GDBus dispatches method calls to the context that was the thread
// default when the objects were exported).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "ble-peripheral/bluez/subscribers.h"
#include "ble-peripheral/peripheral_manager.h"
#include "common/result.h"

namespace cuevane::ble::bluez {

inline constexpr const char* applicationPath = "/org/cuevane/ble";
inline constexpr const char* advertisementPath = "/org/cuevane/ble/advertisement0";

struct GattCallbacks {
  // A WriteValue call; answer it with GattApplication::respond(request.id, ...).
  std::function<void(const WriteRequest&)> onWrite;
  std::function<void(const CentralId&, const std::string& characteristicUuid)> onSubscribe;
  std::function<void(const CentralId&, const std::string& characteristicUuid)> onUnsubscribe;
  // A notification socket that was full has room again.
  std::function<void()> onReady;
  // Whether a caller (unique bus name) is BlueZ. Everyone else is refused: a local process
  // talking to our objects directly could otherwise forge a watch's writes.
  std::function<bool(const char* sender)> isBluez;
  // Runs a task later on the main context (for what must not happen inside the current call).
  std::function<void(std::function<void()>)> defer;
};

enum class NotifyResult {
  sent,         // handed to BlueZ, which sends it to every subscribed device
  full,         // the socket is full; onReady follows
  unreachable,  // none of the listed centrals is a subscriber we know of
};

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "AA:BB:CC:DD:EE:FF"; anything else unchanged.
CentralId centralIdFromDevicePath(const std::string& path);

class GattApplication {
 public:
  GattApplication(GDBusConnection* connection, GattCallbacks callbacks);
  ~GattApplication();
  GattApplication(const GattApplication&) = delete;
  GattApplication& operator=(const GattApplication&) = delete;

  // Replaces the exported service; fails with GDBus's text when it refuses the objects (then
  // nothing of the service stays exported).
  Status exportService(const ServiceSpec& service);
  void unexportService();
  Status exportAdvertisement(const AdvertisementData& data);
  void unexportAdvertisement();

  // Answers a pending WriteValue call.
  void respond(std::uint64_t requestId, AttResult result);
  // Sends one notification when a listed central is a subscriber we know of. BlueZ has no way
  // to address one device: it goes to every subscribed device.
  NotifyResult notify(const Bytes& value, const std::vector<CentralId>& centrals);
  // A device's link dropped (BlueZ's Device1.Connected turned false, or the device went away).
  void deviceGone(const CentralId& device);

  // The BlueZ error name that makes BlueZ send `result` to the watch; none for success, which
  // is a plain reply.
  static std::optional<const char*> errorNameFor(AttResult result);

 private:
  struct Characteristic {
    std::string path;
    CharacteristicSpec spec;
  };

  static void onMethodCall(GDBusConnection*, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                 const char* property, GError** error, gpointer self);
  GVariant* serviceProperties() const;
  GVariant* characteristicProperties(const Characteristic& c) const;
  GVariant* advertisementProperties() const;
  GVariant* managedObjects() const;
  void handleCharacteristicCall(const Characteristic& c, const char* method, GVariant* params,
                                GDBusMethodInvocation* invocation);
  void acquireNotify(const Characteristic& c, GVariant* params, GDBusMethodInvocation* invocation);
  void closeNotifySocket();
  Result<guint> registerObject(const char* path, const char* iface);

  GDBusConnection* connection_;
  GattCallbacks callbacks_;
  GDBusNodeInfo* introspection_ = nullptr;
  ServiceSpec service_;
  std::string servicePath_;
  std::vector<Characteristic> characteristics_;
  std::vector<guint> serviceRegistrations_;
  AdvertisementData advertisement_;
  guint advertisementRegistration_ = 0;
  std::uint64_t nextRequestId_ = 0;
  std::map<std::uint64_t, GDBusMethodInvocation*> pendingWrites_;

  // Notifications of the acknowledgement characteristic: through the socket AcquireNotify gave
  // BlueZ, else (after StartNotify) as changes of its Value property.
  Characteristic notifying_;
  int notifyFd_ = -1;
  guint hangupWatch_ = 0;
  guint writableWatch_ = 0;
  unsigned serviceGeneration_ = 0;  // a deferred end of notifications for an older service is void
  Subscribers subscribers_;
};

}  // namespace cuevane::ble::bluez
