// The real cuevane-hub with the real cuevane-ble-peripheral on a private system bus carrying the
// fake BlueZ, whose control interface plays the watch: what the page and the watch see.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ble-peripheral/tests/fake_bluez_session.h"
#include "hub_process.h"

namespace cuevane::hub::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kWatch = "AA:BB:CC:DD:EE:01";

class HubBluetoothTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bluez_.ok());
    char pattern[] = "/tmp/cuevane-hub-bt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    hub_ = std::make_unique<HubProcess>(
        HUB_BINARY, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bluez_.address()},
                                                       {"CUEVANE_BLE_HELPER", REAL_HELPER_BINARY},
                                                       {"XDG_STATE_HOME", (dir_ / "state").string()},
                                                       {"CUEVANE_DEFAULT_MODE", ""},
                                                       {"CUEVANE_RELAY_URL", ""}});
    ASSERT_TRUE(hub_->wait_for("ble_status", 20s, "advertising"));
  }
  void TearDown() override {
    if (hub_ && !hub_->wait_exit(0ms)) {
      hub_->write_line(R"({"type":"shutdown"})");
      hub_->wait_exit(3s);
    }
    hub_.reset();
    fs::remove_all(dir_);
  }
  HubProcess& hub() { return *hub_; }

  ble::testing::FakeBluezSession bluez_;
  fs::path dir_;
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(HubBluetoothTest, ReselectingDirectBluetoothKeepsTheConnectedWatch) {
  bluez_.subscribe(kWatch);
  ASSERT_TRUE(hub().wait_for("watch_status", 5s, "connected"));
  ASSERT_TRUE(hub().wait_for("ble_status", 5s, "connected"));
  hub().write_line(R"({"type":"start_direct_bluetooth"})");
  EXPECT_EQ(hub().read_line(5s), R"({"type":"connection_mode","mode":"direct_bluetooth"})");
  EXPECT_EQ(hub().read_line(5s), R"({"type":"ble_status","status":"connected"})");
  EXPECT_EQ(hub().read_line(5s), R"({"type":"watch_status","status":"connected"})");
  // Still the same watch and helper: its commands go through.
  EXPECT_EQ(bluez_.write(kWatch, "PP1|C|a1|N"), 0);
  EXPECT_TRUE(hub().wait_for("input_dispatch_requested", 5s));
}

TEST_F(HubBluetoothTest, TheWatchHearsFailedWhenThePageClosesWithACommandInFlight) {
  bluez_.subscribe(kWatch);
  ASSERT_TRUE(hub().wait_for("watch_status", 5s, "connected"));
  ASSERT_EQ(bluez_.write(kWatch, "CV2|C|c7|N"), 0);
  ASSERT_TRUE(hub().wait_for("input_dispatch_requested", 5s));
  hub().close_stdin();  // the host went away before the page answered
  auto status = hub().wait_exit(3s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(bluez_.awaitNotifications(kWatch), Strings{"CV2|A|c7|D"});
}

}  // namespace
}  // namespace cuevane::hub::testing
