#include "ble-peripheral/bluez/gatt_application.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/system_text.h"

namespace cuevane::ble::bluez {

namespace {

constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* serviceInterface = "org.bluez.GattService1";
constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";

constexpr const char* introspectionXml = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="AcquireNotify"><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/><arg type="q" direction="out"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="NotifyAcquired" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="LocalName" type="s" access="read"/>
  </interface>
</node>)";

// BlueZ speaks lower-case UUIDs.
std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

GVariant* flagsOf(const CharacteristicSpec& spec) {
  GVariantBuilder flags;
  g_variant_builder_init(&flags, G_VARIANT_TYPE("as"));
  if (spec.properties & properties::read) g_variant_builder_add(&flags, "s", "read");
  if (spec.properties & properties::writeWithoutResponse) g_variant_builder_add(&flags, "s", "write-without-response");
  if (spec.properties & properties::write) g_variant_builder_add(&flags, "s", "write");
  if (spec.properties & properties::notify) g_variant_builder_add(&flags, "s", "notify");
  return g_variant_builder_end(&flags);
}

}  // namespace

CentralId centralIdFromDevicePath(const std::string& path) {
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.rfind("dev_", 0) != 0 || last.size() != 4 + 17) return path;
  std::string address = last.substr(4);
  for (char& c : address) {
    if (c == '_')
      c = ':';
    else if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return address;
}

GattApplication::GattApplication(GDBusConnection* connection, GattCallbacks callbacks)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      callbacks_(std::move(callbacks)),
      subscribers_([this](const CentralId& c) { callbacks_.onSubscribe(c, notifying_.spec.uuid); },
                   [this](const CentralId& c) { callbacks_.onUnsubscribe(c, notifying_.spec.uuid); }) {
  introspection_ = g_dbus_node_info_new_for_xml(introspectionXml, nullptr);
}

GattApplication::~GattApplication() {
  unexportService();
  unexportAdvertisement();
  for (auto& [id, invocation] : pendingWrites_)
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", "Closing");
  g_dbus_node_info_unref(introspection_);
  g_object_unref(connection_);
}

Result<guint> GattApplication::registerObject(const char* path, const char* iface) {
  static const GDBusInterfaceVTable vtable = {
      &GattApplication::onMethodCall, &GattApplication::onGetProperty, nullptr, {}};
  GError* gerror = nullptr;
  guint id = g_dbus_connection_register_object(
      connection_, path, g_dbus_node_info_lookup_interface(introspection_, iface), &vtable, this, nullptr, &gerror);
  if (!id) {
    Err failure(gerror->message);
    g_error_free(gerror);
    return failure;
  }
  return id;
}

Status GattApplication::exportService(const ServiceSpec& service) {
  unexportService();
  service_ = service;
  servicePath_ = std::string(applicationPath) + "/service0";
  for (std::size_t i = 0; i < service.characteristics.size(); ++i)
    characteristics_.push_back({servicePath_ + "/char" + std::to_string(i), service.characteristics[i]});
  std::vector<std::pair<std::string, const char*>> objects{{applicationPath, objectManagerInterface},
                                                           {servicePath_, serviceInterface}};
  for (const auto& c : characteristics_) objects.emplace_back(c.path, characteristicInterface);
  for (const auto& [path, iface] : objects) {
    auto registration = registerObject(path.c_str(), iface);
    if (!registration) {
      unexportService();
      return Err(registration.error());
    }
    serviceRegistrations_.push_back(*registration);
  }
  return Ok{};
}

void GattApplication::unexportService() {
  for (guint id : serviceRegistrations_)
    if (id) g_dbus_connection_unregister_object(connection_, id);
  serviceRegistrations_.clear();
  characteristics_.clear();
  // With the service gone nobody is subscribed. Said from the main loop, not from inside the
  // caller's service change, and only if no newer service has been subscribed to by then.
  closeNotifySocket();
  const unsigned generation = ++serviceGeneration_;
  if (callbacks_.defer && subscribers_.notifying()) {
    callbacks_.defer([this, generation] {
      if (generation == serviceGeneration_) subscribers_.ended();
    });
  }
}

Status GattApplication::exportAdvertisement(const AdvertisementData& data) {
  unexportAdvertisement();
  advertisement_ = data;
  auto registration = registerObject(advertisementPath, advertisementInterface);
  if (!registration) return Err(registration.error());
  advertisementRegistration_ = *registration;
  return Ok{};
}

void GattApplication::unexportAdvertisement() {
  if (advertisementRegistration_) g_dbus_connection_unregister_object(connection_, advertisementRegistration_);
  advertisementRegistration_ = 0;
}

// ---- properties ----

GVariant* GattApplication::serviceProperties() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(lowerCase(service_.uuid).c_str()));
  g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(service_.primary));
  return g_variant_builder_end(&b);
}

GVariant* GattApplication::characteristicProperties(const Characteristic& c) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(lowerCase(c.spec.uuid).c_str()));
  g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(servicePath_.c_str()));
  g_variant_builder_add(&b, "{sv}", "Flags", flagsOf(c.spec));
  // Present only on notifying characteristics: tells BlueZ to use AcquireNotify, which names
  // the subscribing device, instead of StartNotify, which does not.
  if (c.spec.properties & properties::notify)
    g_variant_builder_add(&b, "{sv}", "NotifyAcquired", g_variant_new_boolean(FALSE));
  return g_variant_builder_end(&b);
}

GVariant* GattApplication::advertisementProperties() const {
  GVariantBuilder uuids;
  g_variant_builder_init(&uuids, G_VARIANT_TYPE("as"));
  for (const auto& uuid : advertisement_.serviceUuids) g_variant_builder_add(&uuids, "s", lowerCase(uuid).c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "Type", g_variant_new_string("peripheral"));
  g_variant_builder_add(&b, "{sv}", "ServiceUUIDs", g_variant_builder_end(&uuids));
  g_variant_builder_add(&b, "{sv}", "LocalName", g_variant_new_string(advertisement_.localName.c_str()));
  return g_variant_builder_end(&b);
}

GVariant* GattApplication::managedObjects() const {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  auto add = [&](const std::string& path, const char* iface, GVariant* props) {
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{s@a{sv}}", iface, props);
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(), g_variant_builder_end(&ifaces));
  };
  if (!characteristics_.empty()) {
    add(servicePath_, serviceInterface, serviceProperties());
    for (const auto& c : characteristics_) add(c.path, characteristicInterface, characteristicProperties(c));
  }
  return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
}

GVariant* GattApplication::onGetProperty(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                         const char* property, GError** error, gpointer data) {
  auto* self = static_cast<GattApplication*>(data);
  if (!sender || !self->callbacks_.isBluez(sender)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Only BlueZ may read this object");
    return nullptr;
  }
  GVariant* all = nullptr;
  if (std::strcmp(iface, serviceInterface) == 0) all = self->serviceProperties();
  if (std::strcmp(iface, advertisementInterface) == 0) all = self->advertisementProperties();
  if (std::strcmp(iface, characteristicInterface) == 0) {
    for (const auto& c : self->characteristics_)
      if (c.path == path) all = self->characteristicProperties(c);
  }
  GVariant* value = nullptr;
  if (all) {
    g_variant_ref_sink(all);
    value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
  }
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return value;
}

// ---- method calls ----

void GattApplication::onMethodCall(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                                   gpointer data) {
  auto* self = static_cast<GattApplication*>(data);
  if (!sender || !self->callbacks_.isBluez(sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only BlueZ may call this object");
    return;
  }
  if (std::strcmp(iface, objectManagerInterface) == 0) {
    g_dbus_method_invocation_return_value(invocation, self->managedObjects());
    return;
  }
  if (std::strcmp(iface, advertisementInterface) == 0) {  // Release: BlueZ dropped it
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  for (const auto& c : self->characteristics_) {
    if (c.path == path) {
      Characteristic copy = c;  // the callbacks may re-export and invalidate `c`
      self->handleCharacteristicCall(copy, method, params, invocation);
      return;
    }
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", "Gone");
}

void GattApplication::handleCharacteristicCall(const Characteristic& c, const char* method, GVariant* params,
                                               GDBusMethodInvocation* invocation) {
  if (std::strcmp(method, "WriteValue") == 0) {
    GVariant* value = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(@ay@a{sv})", &value, &options);
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    const char* device = nullptr;
    WriteRequest request;
    request.id = ++nextRequestId_;
    request.characteristicUuid = c.spec.uuid;
    if (g_variant_lookup(options, "device", "&o", &device)) request.central = centralIdFromDevicePath(device);
    request.value = Bytes(bytes, bytes + size);
    g_variant_unref(value);
    g_variant_unref(options);
    pendingWrites_[request.id] = invocation;
    subscribers_.wrote(request.central);  // may make a subscriber BlueZ never named known
    callbacks_.onWrite(request);
    return;
  }
  if (c.spec.properties & properties::notify) {
    if (std::strcmp(method, "AcquireNotify") == 0) {
      acquireNotify(c, params, invocation);
      return;
    }
    if (std::strcmp(method, "StartNotify") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (notifyFd_ < 0) notifying_ = c;
      subscribers_.started();
      return;
    }
    if (std::strcmp(method, "StopNotify") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (notifyFd_ < 0) subscribers_.ended();
      return;
    }
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported", "Operation is not supported");
}

std::optional<const char*> GattApplication::errorNameFor(AttResult result) {
  switch (result) {
    case AttResult::success:
      return std::nullopt;
    case AttResult::requestNotSupported:
      return "org.bluez.Error.NotSupported";
    case AttResult::invalidAttributeValueLength:
      return "org.bluez.Error.InvalidValueLength";
    case AttResult::insufficientResources:
      // BlueZ has no name for "insufficient resources"; Failed reaches the watch as the
      // application error 0x80, still distinct from "not the active watch".
      return "org.bluez.Error.Failed";
    case AttResult::unlikelyError:
      break;
  }
  // Any name BlueZ does not know becomes "unlikely error" on the air.
  return "org.cuevane.Error.Rejected";
}

void GattApplication::respond(std::uint64_t requestId, AttResult result) {
  auto it = pendingWrites_.find(requestId);
  if (it == pendingWrites_.end()) return;
  GDBusMethodInvocation* invocation = it->second;
  pendingWrites_.erase(it);
  if (auto errorName = errorNameFor(result)) {
    g_dbus_method_invocation_return_dbus_error(invocation, *errorName, "Write refused");
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// ---- notifications ----

void GattApplication::acquireNotify(const Characteristic& c, GVariant* params, GDBusMethodInvocation* invocation) {
  GVariant* options = g_variant_get_child_value(params, 0);
  const char* device = nullptr;
  guint16 mtu = 23;
  CentralId central;
  if (g_variant_lookup(options, "device", "&o", &device)) central = centralIdFromDevicePath(device);
  g_variant_lookup(options, "mtu", "q", &mtu);
  g_variant_unref(options);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", system_error_text(errno).c_str());
    return;
  }
  GUnixFDList* fdList = g_unix_fd_list_new();
  g_unix_fd_list_append(fdList, fds[1], nullptr);
  ::close(fds[1]);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(hq)", 0, mtu), fdList);
  g_object_unref(fdList);

  closeNotifySocket();  // BlueZ asks again only once it has dropped the old one
  notifying_ = c;
  notifyFd_ = fds[0];
  // BlueZ closes its end when the last subscriber leaves (or the service goes).
  hangupWatch_ = g_unix_fd_add(
      notifyFd_, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
      [](int, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<GattApplication*>(data);
        self->hangupWatch_ = 0;  // this source ends with the return below
        self->closeNotifySocket();
        self->subscribers_.ended();
        return G_SOURCE_REMOVE;
      },
      this);
  subscribers_.acquired(central);
}

void GattApplication::closeNotifySocket() {
  if (hangupWatch_) g_source_remove(hangupWatch_);
  if (writableWatch_) g_source_remove(writableWatch_);
  hangupWatch_ = writableWatch_ = 0;
  if (notifyFd_ >= 0) ::close(notifyFd_);
  notifyFd_ = -1;
}

void GattApplication::deviceGone(const CentralId& device) { subscribers_.deviceGone(device); }

NotifyResult GattApplication::notify(const Bytes& value, const std::vector<CentralId>& centrals) {
  // Only to a watch we know is subscribed: BlueZ would otherwise hand a frame meant for a watch
  // that left to whichever device still listens.
  const bool known =
      std::any_of(centrals.begin(), centrals.end(), [this](const CentralId& c) { return subscribers_.reaches(c); });
  if (!known) return NotifyResult::unreachable;
  if (notifyFd_ < 0) {
    // Subscribed through StartNotify: a change of the Value property is the notification.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
    g_dbus_connection_emit_signal(connection_, nullptr, notifying_.path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", characteristicInterface, &changed, nullptr), nullptr);
    return NotifyResult::sent;
  }
  ssize_t n;
  do {
    n = ::send(notifyFd_, value.data(), value.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(value.size())) return NotifyResult::sent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!writableWatch_) {
      writableWatch_ = g_unix_fd_add(
          notifyFd_, G_IO_OUT,
          [](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<GattApplication*>(data);
            self->writableWatch_ = 0;
            self->callbacks_.onReady();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    return NotifyResult::full;
  }
  // The socket broke: BlueZ's hang-up follows and ends the subscription.
  return NotifyResult::full;
}

}  // namespace cuevane::ble::bluez
