// The real helper against the fake BlueZ on a private system bus: registration, a watch's
// round trip, refusals, and the Bluetooth states the bus can show.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ble-peripheral/tests/fake_bluez_session.h"

namespace cuevane::ble {
namespace {

using namespace std::chrono_literals;
using testing::FakeBluezSession;

const std::string watchA = "AA:BB:CC:DD:EE:01";
const std::string watchB = "AA:BB:CC:DD:EE:02";
const std::string advertising = R"({"type":"ble_state_changed","state":"advertising"})";

class BluezIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ok());
    session.startHelper();
    ASSERT_EQ(session.helper().read_line(10s), advertising);
  }
  testing::ChildProcess& helper() { return session.helper(); }
  FakeBluezSession session;
};

TEST_F(BluezIntegration, RegistersTheServiceAndAdvertisement) {
  auto registrations = nlohmann::json::parse(session.registrations());
  ASSERT_EQ(registrations["applications"].size(), 1u);
  const auto& objects = registrations["applications"][0]["objects"];
  std::map<std::string, std::vector<std::string>> flagsByUuid;
  std::string servicePath;
  for (const auto& [path, interfaces] : objects.items()) {
    if (interfaces.contains("org.bluez.GattService1")) {
      EXPECT_EQ(interfaces["org.bluez.GattService1"]["UUID"], "5e2a03f1-6c4d-4b8f-9f4e-2e7a7c9a0001");
      EXPECT_EQ(interfaces["org.bluez.GattService1"]["Primary"], true);
      servicePath = path;
    }
    if (interfaces.contains("org.bluez.GattCharacteristic1")) {
      const auto& c = interfaces["org.bluez.GattCharacteristic1"];
      flagsByUuid[c["UUID"]] = c["Flags"].get<std::vector<std::string>>();
    }
  }
  EXPECT_EQ(flagsByUuid,
            (std::map<std::string, std::vector<std::string>>{{"5e2a03f1-6c4d-4b8f-9f4e-2e7a7c9a0002", {"write"}},
                                                             {"5e2a03f1-6c4d-4b8f-9f4e-2e7a7c9a0003", {"notify"}}}));
  EXPECT_FALSE(servicePath.empty());

  ASSERT_EQ(registrations["advertisements"].size(), 1u);
  EXPECT_EQ(registrations["advertisements"][0]["properties"],
            nlohmann::json::parse(R"({"Type":"peripheral","LocalName":"Cuevane",
              "ServiceUUIDs":["5e2a03f1-6c4d-4b8f-9f4e-2e7a7c9a0001"]})"));
}

// Whether the helper's advertisement is gone from the fake BlueZ within a moment. The helper does
// not wait for BlueZ's answer to withdraw it, so the withdrawal may arrive after the helper's report.
bool advertisementWithdrawn(FakeBluezSession& session) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!nlohmann::json::parse(session.registrations())["advertisements"].empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(BluezIntegration, WatchRoundTripAndRefusals) {
  session.subscribe(watchA);
  EXPECT_EQ(helper().read_line(), R"({"type":"watch_connected"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ble_state_changed","state":"connected"})");
  // Accepting a watch stops advertising.
  EXPECT_TRUE(advertisementWithdrawn(session));

  EXPECT_EQ(session.write(watchA, "PP1|C|a1|N"), 0);
  EXPECT_EQ(helper().read_line(),
            R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"NEXT_SLIDE"})");

  helper().write_line(R"({"type":"command_acknowledgement","commandId":"a1","status":"executed"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"controller_ack"})");
  EXPECT_EQ(session.awaitNotifications(watchA), std::vector<std::string>{"PP1|A|a1|E"});

  // A second device: subscribed at the ATT level, but its writes are refused (unlikely error).
  session.subscribe(watchB);
  EXPECT_EQ(session.write(watchB, "PP1|C|b1|N"), 0x0E);
  EXPECT_EQ(session.write(watchA, "PP1|C|a1"), 0x0D);
  EXPECT_EQ(helper().read_line(), R"({"type":"malformed_command","message":"Malformed BLE command frame"})");

  // Two writes so far count against the limit; eight more pass, the next is refused.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(session.write(watchA, "PP1|C|r" + std::to_string(i) + "|P"), 0);
  EXPECT_EQ(session.write(watchA, "PP1|C|r9|P"), 0x80);  // BlueZ's nearest to 0x11
  EXPECT_EQ(helper().read_line_containing("rate limit"),
            R"({"type":"malformed_command","message":"BLE command rate limit exceeded"})");
  EXPECT_EQ(helper().skipped.size(), 8u);
}

TEST_F(BluezIntegration, OnlyBlueZMayCallTheApplication) {
  session.subscribe(watchA);
  helper().read_line();
  helper().read_line();
  std::string owner = nlohmann::json::parse(session.registrations())["applications"][0]["sender"];
  // Another local process forging a watch's write straight to our characteristic.
  GDBusConnection* intruder = g_dbus_connection_new_for_address_sync(
      session.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(intruder, nullptr);
  const std::string frame = "PP1|C|x1|N";
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "device", g_variant_new_object_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      intruder, owner.c_str(), "/org/cuevane/ble/service0/char0", "org.bluez.GattCharacteristic1", "WriteValue",
      g_variant_new("(@aya{sv})", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1),
                    &options),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_EQ(reply, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) << error->message;
  g_error_free(error);
  g_object_unref(intruder);
  EXPECT_EQ(helper().read_line(300ms), std::nullopt);
  // The real watch still gets through.
  EXPECT_EQ(session.write(watchA, "PP1|C|a1|X"), 0);
  EXPECT_EQ(helper().read_line(),
            R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"END_PRESENTATION"})");
}

TEST_F(BluezIntegration, LastUnsubscribeFreesTheWatchSlotAndAdvertisesAgain) {
  session.subscribe(watchA);
  helper().read_line();
  helper().read_line();
  session.unsubscribe(watchA);
  EXPECT_EQ(helper().read_line(), R"({"type":"watch_disconnected"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ble_state_changed","state":"disconnected"})");
  EXPECT_EQ(helper().read_line(), advertising);

  // An acknowledgement with nobody listening waits for the next watch.
  helper().write_line(R"({"type":"command_acknowledgement","commandId":"a2","status":"failed","protocolVersion":2})");
  EXPECT_EQ(helper().read_line_containing("ack_waiting_for_subscriber"),
            R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})");
  session.subscribe(watchB);
  EXPECT_EQ(helper().read_line_containing("ack_notified"),
            R"({"type":"ack_notified","frame":"CV2|A|a2|D","reason":"subscribe"})");
}

// BlueZ names only the first subscriber (AcquireNotify); a second device that stays subscribed
// keeps the notification socket open when the first one leaves.
TEST_F(BluezIntegration, TheActiveWatchLeavingWhileAnotherDeviceStaysSubscribedFreesTheSlot) {
  const std::string watchC = "AA:BB:CC:DD:EE:03";
  session.subscribe(watchA);
  EXPECT_EQ(helper().read_line(), R"({"type":"watch_connected"})");
  helper().read_line();
  session.subscribe(watchB);  // not announced by BlueZ
  session.disconnect(watchA);
  EXPECT_EQ(helper().read_line(), R"({"type":"watch_disconnected"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ble_state_changed","state":"disconnected"})");
  EXPECT_EQ(helper().read_line(), advertising);

  // With no watch, an acknowledgement waits rather than going to whoever is still subscribed.
  helper().write_line(R"({"type":"command_acknowledgement","commandId":"a1","status":"failed"})");
  EXPECT_EQ(helper().read_line_containing("ack_waiting_for_subscriber"),
            R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})");
  EXPECT_TRUE(session.takeNotifications(watchB).empty());

  // A new watch subscribing is not announced either (the socket is open): its first write makes
  // it the watch, and the pending acknowledgement reaches it through the shared socket.
  session.subscribe(watchC);
  EXPECT_EQ(session.write(watchC, "PP1|C|c1|N"), 0);
  EXPECT_EQ(helper().read_line(), R"({"type":"watch_connected"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ble_state_changed","state":"connected"})");
  EXPECT_EQ(helper().read_line(), R"({"type":"ack_notified","frame":"PP1|A|a1|D","reason":"subscribe"})");
  EXPECT_EQ(helper().read_line(),
            R"({"type":"command_received","protocolVersion":1,"commandId":"c1","command":"NEXT_SLIDE"})");
  EXPECT_EQ(session.awaitNotifications(watchC), std::vector<std::string>{"PP1|A|a1|D"});
  // The slot is taken again: the other device is still refused.
  EXPECT_EQ(session.write(watchB, "PP1|C|b1|N"), 0x0E);
  EXPECT_EQ(helper().read_line(300ms), std::nullopt);
}

TEST_F(BluezIntegration, ShutdownRightAfterAnAcknowledgementStillReachesTheWatch) {
  session.subscribe(watchA);
  helper().read_line();
  helper().read_line();
  ASSERT_EQ(session.write(watchA, "CV2|C|s1|N"), 0);
  helper().read_line();
  // The controller answers "failed" and stops us at once, as it does when the page closes.
  helper().write_line(R"({"type":"command_acknowledgement","commandId":"s1","status":"failed","protocolVersion":2})");
  helper().write_line(R"({"type":"shutdown"})");
  EXPECT_EQ(helper().wait_exit(2s), 0);
  EXPECT_EQ(session.awaitNotifications(watchA), std::vector<std::string>{"CV2|A|s1|D"});
}

TEST_F(BluezIntegration, PowerCycleRepublishes) {
  session.setPowered(false);
  EXPECT_EQ(helper().read_line(), R"({"type":"ble_state_changed","state":"powered_off"})");
  session.setPowered(true);
  EXPECT_EQ(helper().read_line(), advertising);
  EXPECT_EQ(nlohmann::json::parse(session.registrations())["applications"].size(), 1u);
}

// Every process whose command line mentions `needle`.
std::vector<std::string> processesMentioning(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(entry.path().filename().string() + " " + cmdline);
  }
  return found;
}

TEST(FakeBluez, ServeStopsWithItsBusWhenItsInputCloses) {
  testing::ChildProcess serve(std::string(CUEVANE_TEST_SUPPORT_DIR) + "/fake_bluez/run", {"--serve"});
  auto line = serve.read_line(20s);
  ASSERT_TRUE(line && line->rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:path=", 0) == 0) << line.value_or("none");
  const std::string socket = line->substr(line->find("path=") + 5);
  const std::string dir = socket.substr(0, socket.rfind('/'));
  ASSERT_FALSE(processesMentioning(dir).empty());  // the bus runs
  serve.close_stdin();
  EXPECT_EQ(serve.wait_exit(10s), 0);
  EXPECT_EQ(processesMentioning(dir), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A BlueZ that notifies through StartNotify names no device: the watch is known by its first
// write, its acknowledgements travel as Value changes, and StopNotify frees the slot.
TEST(BluezStartNotify, TheWatchIsKnownByItsFirstWriteAndLeavesWithStopNotify) {
  FakeBluezSession session;
  ASSERT_TRUE(session.ok());
  session.setAcquireNotify(false);
  auto& helper = session.startHelper();
  ASSERT_EQ(helper.read_line(10s), advertising);
  session.subscribe(watchA);
  EXPECT_EQ(helper.read_line(300ms), std::nullopt);  // nothing to announce yet
  EXPECT_EQ(session.write(watchA, "PP1|C|a1|N"), 0);
  EXPECT_EQ(helper.read_line(), R"({"type":"watch_connected"})");
  EXPECT_EQ(helper.read_line(), R"({"type":"ble_state_changed","state":"connected"})");
  EXPECT_EQ(helper.read_line(),
            R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"NEXT_SLIDE"})");
  helper.write_line(R"({"type":"command_acknowledgement","commandId":"a1","status":"executed"})");
  EXPECT_EQ(helper.read_line_containing("ack_notified"),
            R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"controller_ack"})");
  EXPECT_EQ(session.awaitNotifications(watchA), std::vector<std::string>{"PP1|A|a1|E"});
  session.unsubscribe(watchA);
  EXPECT_EQ(helper.read_line(), R"({"type":"watch_disconnected"})");
  EXPECT_EQ(helper.read_line(), R"({"type":"ble_state_changed","state":"disconnected"})");
  EXPECT_EQ(helper.read_line(), advertising);
}

TEST(BluezStates, MissingPiecesReadAsBluetoothStates) {
  struct Case {
    std::vector<std::string> options;
    std::string firstEvent;
  };
  const std::vector<Case> cases = {
      {{"--no-bluez"}, R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth state unknown"})"},
      {{"--no-adapter"},
       R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth LE peripheral mode is unsupported"})"},
      {{"--powered-off"}, R"({"type":"ble_state_changed","state":"powered_off"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    FakeBluezSession session(c.options);
    ASSERT_TRUE(session.ok());
    auto& helper = session.startHelper();
    EXPECT_EQ(helper.read_line(10s), c.firstEvent);
    // Still serving its controller.
    helper.write_line(R"({"type":"shutdown"})");
    EXPECT_EQ(helper.read_line(), R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})");
    EXPECT_EQ(helper.wait_exit(2s), 0);
  }
}

}  // namespace
}  // namespace cuevane::ble
