// A private system bus with the fake BlueZ (tests/support/fake_bluez/run --serve), a helper
// process attached to it, and calls that play the watch through the fake's control interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "tests/support/cpp/child_process.h"

namespace cuevane::ble::testing {

using cuevane::testing::ChildProcess;

class FakeBluezSession {
 public:
  // `options` are passed to the launcher, e.g. {"--no-adapter"}.
  explicit FakeBluezSession(const std::vector<std::string>& options = {});
  ~FakeBluezSession();

  bool ok() const { return bus_ != nullptr; }
  const std::string& address() const { return address_; }
  // Starts the helper on this bus.
  ChildProcess& startHelper();
  ChildProcess& helper() { return *helper_; }

  // The watch's side (org.cuevane.FakeBluez1).
  void subscribe(const std::string& device);
  void unsubscribe(const std::string& device);
  void disconnect(const std::string& device);
  // False plays a BlueZ that notifies through StartNotify/StopNotify only.
  void setAcquireNotify(bool enabled);
  int write(const std::string& device, const std::string& frame, const std::string& uuid = "");
  std::vector<std::string> takeNotifications(const std::string& device);
  // The notifications the device received, waiting up to `timeout` for the first to arrive.
  std::vector<std::string> awaitNotifications(const std::string& device,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(2));
  std::string registrations();
  void setPowered(bool powered);

 private:
  GVariant* call(const char* method, GVariant* args, const char* replyType);
  std::unique_ptr<ChildProcess> launcher_;
  std::unique_ptr<ChildProcess> helper_;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace cuevane::ble::testing
