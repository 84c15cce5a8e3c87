// A private session bus with the real xdg-desktop-portal and our test backend behind it
// (tests/support/portal/run --serve), and the test's handle on that backend: how the desktop
// answers its dialogs, closing sessions, stopping the portal, the keys it received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/cpp/child_process.h"

namespace cuevane::dispatch::wayland::portal::testing {

class PortalBus {
 public:
  // `options`: the launcher's, e.g. {"--no-portal"}. Points this process's session bus there.
  explicit PortalBus(const std::vector<std::string>& options = {});
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  bool up() const { return control_ != nullptr; }
  void set_answer(const std::string& answer);  // "grant", "refuse" or "hold"
  std::uint32_t answer_held(const std::string& answer);
  std::uint32_t held();
  std::uint32_t dialogs();
  std::uint32_t close_sessions();
  bool stop_portal();
  void forget_tokens();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> take_keys();  // (keysym, 1 pressed / 0 released)
  std::vector<std::vector<std::string>> select_options();

 private:
  GVariant* call(const char* method, GVariant* args, const char* reply_type);
  std::uint32_t call_u(const char* method, GVariant* args = nullptr);

  std::unique_ptr<cuevane::testing::ChildProcess> launcher_;
  GDBusConnection* control_ = nullptr;
};

// A suite whose cases share one bus and portal, started once for the suite (each case makes its own
// channels, so its own connection and sessions). A suite for other launcher options hides
// SetUpTestSuite and calls start() with them.
class PortalBusSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static void start(const std::vector<std::string>& options) { bus_ = new PortalBus(options); }

  static PortalBus* bus_;
};

}  // namespace cuevane::dispatch::wayland::portal::testing
