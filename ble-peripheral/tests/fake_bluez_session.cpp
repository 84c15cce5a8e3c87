#include "ble-peripheral/tests/fake_bluez_session.h"

#include <cstdio>
#include <thread>

namespace cuevane::ble::testing {

FakeBluezSession::FakeBluezSession(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"--serve"};
  argv.insert(argv.end(), options.begin(), options.end());
  std::string command = std::string(CUEVANE_TEST_SUPPORT_DIR) + "/fake_bluez/run";
  launcher_ = std::make_unique<ChildProcess>(command, argv);
  auto line = launcher_->read_line(std::chrono::seconds(20));
  const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
  if (!line || line->rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "fake BlueZ did not start\n");
    return;
  }
  address_ = line->substr(prefix.size());
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    std::fprintf(stderr, "cannot reach the private bus: %s\n", error->message);
    g_error_free(error);
  }
}

FakeBluezSession::~FakeBluezSession() {
  if (helper_ && helper_->running()) {
    helper_->write_line(R"({"type":"shutdown"})");
    helper_->wait_exit(std::chrono::seconds(2));
  }
  helper_.reset();
  if (bus_) g_object_unref(bus_);
  launcher_->close_stdin();  // the launcher then stops the bus and the fake
  launcher_->wait_exit(std::chrono::seconds(10));
}

ChildProcess& FakeBluezSession::startHelper() {
  helper_ = std::make_unique<ChildProcess>(CUEVANE_BLE_PERIPHERAL_PATH, std::vector<std::string>{},
                                           std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
  return *helper_;
}

GVariant* FakeBluezSession::call(const char* method, GVariant* args, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.bluez", "/", "org.cuevane.FakeBluez1", method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s failed: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

void FakeBluezSession::subscribe(const std::string& device) {
  if (GVariant* r = call("Subscribe", g_variant_new("(s)", device.c_str()), nullptr)) g_variant_unref(r);
}

void FakeBluezSession::unsubscribe(const std::string& device) {
  if (GVariant* r = call("Unsubscribe", g_variant_new("(s)", device.c_str()), nullptr)) g_variant_unref(r);
}

void FakeBluezSession::disconnect(const std::string& device) {
  if (GVariant* r = call("Disconnect", g_variant_new("(s)", device.c_str()), nullptr)) g_variant_unref(r);
}

void FakeBluezSession::setAcquireNotify(bool enabled) {
  if (GVariant* r = call("SetAcquireNotify", g_variant_new("(b)", enabled), nullptr)) g_variant_unref(r);
}

void FakeBluezSession::setPowered(bool powered) {
  if (GVariant* r = call("SetPowered", g_variant_new("(b)", powered), nullptr)) g_variant_unref(r);
}

int FakeBluezSession::write(const std::string& device, const std::string& frame, const std::string& uuid) {
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1);
  GVariant* reply = call("Write", g_variant_new("(ss@ay)", device.c_str(), uuid.c_str(), value), "(y)");
  if (!reply) return -1;
  guint8 code = 0;
  g_variant_get(reply, "(y)", &code);
  g_variant_unref(reply);
  return code;
}

std::vector<std::string> FakeBluezSession::takeNotifications(const std::string& device) {
  std::vector<std::string> frames;
  GVariant* reply = call("TakeNotifications", g_variant_new("(s)", device.c_str()), "(aay)");
  if (!reply) return frames;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(item, &size, 1));
    frames.emplace_back(data, size);
    g_variant_unref(item);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return frames;
}

std::vector<std::string> FakeBluezSession::awaitNotifications(const std::string& device,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> frames = takeNotifications(device);
  while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frames = takeNotifications(device);
  }
  return frames;
}

std::string FakeBluezSession::registrations() {
  GVariant* reply = call("Registrations", nullptr, "(s)");
  if (!reply) return "";
  const char* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string result(text);
  g_variant_unref(reply);
  return result;
}

}  // namespace cuevane::ble::testing
