#include "hub/src/direct_bluetooth_transport.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace cuevane::hub {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct TransportFixture : ::testing::Test {
  testing::ManualLoop loop;
  testing::FakeLauncher launcher;
  testing::RecordingLog log;
  testing::RecordingListener listener;
  DirectBluetoothTransport transport{listener,      loop, launcher, log, "/opt/cuevane/cuevane-ble-peripheral",
                                     HelperTiming{}};

  Strings take_messages() { return std::exchange(listener.messages, {}); }
};

constexpr const char* kStarting = R"({"type":"ble_status","status":"starting"})";
constexpr const char* kStopped = R"({"type":"ble_status","status":"stopped"})";

TEST_F(TransportFixture, StartsTheHelperAndPassesItsEventsOn) {
  transport.start();
  ASSERT_EQ(launcher.paths, Strings{"/opt/cuevane/cuevane-ble-peripheral"});
  EXPECT_EQ(take_messages(), Strings{kStarting});
  launcher.last().say(R"({"type":"ble_state_changed","state":"advertising"})");
  launcher.last().say(
      R"({"type":"command_received","protocolVersion":1,"commandId":"a1","command":"END_PRESENTATION"})");
  EXPECT_EQ(take_messages(), (Strings{R"({"type":"ble_status","status":"advertising"})",
                                      R"({"type":"watch_status","status":"command_received"})"}));
  ASSERT_EQ(listener.commands.size(), 1u);
  EXPECT_EQ(listener.commands[0].second.command, "END_PRESENTATION");

  transport.start();  // asked again while running: answers with where it is, spawns nothing
  EXPECT_EQ(take_messages(), (Strings{R"({"type":"ble_status","status":"advertising"})",
                                      R"({"type":"watch_status","status":"connected"})"}));
  EXPECT_EQ(launcher.children.size(), 1u);
}

TEST_F(TransportFixture, AnUnusableCommandIsAnsweredFailedAtOnce) {
  transport.start();
  launcher.last().say(R"({"type":"command_received","protocolVersion":2,"commandId":"z9","command":"DANCE"})");
  EXPECT_TRUE(listener.commands.empty());
  EXPECT_EQ(launcher.last().received,
            Strings{R"({"type":"command_acknowledgement","commandId":"z9","status":"failed","protocolVersion":2})"});
}

TEST_F(TransportFixture, StopEscalatesFromShutdownLineToTermToKillWithinBounds) {
  transport.start();
  auto& child = launcher.last();
  take_messages();
  transport.stop();
  EXPECT_EQ(child.received, Strings{R"({"type":"shutdown"})"});
  loop.advance(499ms);
  EXPECT_TRUE(child.signals.empty());
  loop.advance(1ms);
  EXPECT_EQ(child.signals, std::vector<int>{SIGTERM});
  loop.advance(500ms);
  EXPECT_EQ(child.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_TRUE(listener.stopped.empty());
  loop.advance(250ms);  // never reaped: we stop waiting rather than hang the hub
  EXPECT_EQ(listener.stopped, std::vector<Transport>{Transport::direct_bluetooth});
  EXPECT_EQ(take_messages(), Strings{kStopped});
}

TEST_F(TransportFixture, AHelperThatObeysTheShutdownLineGetsNoSignal) {
  transport.start();
  auto& child = launcher.last();
  transport.stop();
  child.say(R"({"type":"ble_state_changed","state":"disconnected","message":"shutdown"})");
  child.exit_with({false, 0});
  loop.advance(5s);
  EXPECT_TRUE(child.signals.empty());
  EXPECT_EQ(take_messages(), (Strings{kStarting, kStopped}));  // exactly one "stopped", ours
  EXPECT_EQ(listener.stopped.size(), 1u);
  EXPECT_EQ(launcher.children.size(), 1u);
}

TEST_F(TransportFixture, ACrashIsReportedAndRestartedWithAGrowingDelay) {
  transport.start();
  launcher.last().say(R"({"type":"watch_connected"})");
  take_messages();
  launcher.last().exit_with({true, 11});
  EXPECT_EQ(
      take_messages(),
      (Strings{
          R"({"type":"watch_status","status":"disconnected"})",
          R"x({"type":"ble_status","status":"failed","message":"The Bluetooth helper stopped unexpectedly (signal: 11 (SIGSEGV)); restarting in 1 s."})x"}));
  loop.advance(999ms);
  EXPECT_EQ(launcher.children.size(), 1u);
  loop.advance(1ms);
  EXPECT_EQ(launcher.children.size(), 2u);
  EXPECT_EQ(take_messages(), Strings{kStarting});

  launcher.last().exit_with({false, 3});
  EXPECT_EQ(
      take_messages(),
      Strings{
          R"x({"type":"ble_status","status":"failed","message":"The Bluetooth helper stopped unexpectedly (exit status: 3); restarting in 2 s."})x"});
  loop.advance(2s);
  ASSERT_EQ(launcher.children.size(), 3u);
  // A helper that ran for a while before failing starts the delays over.
  loop.advance(60s);
  take_messages();
  launcher.last().exit_with({false, 1});
  EXPECT_NE(take_messages().at(0).find("restarting in 1 s."), std::string::npos);
}

TEST_F(TransportFixture, StopWhileWaitingToRestartCancelsTheRestart) {
  transport.start();
  launcher.last().exit_with({false, 1});
  transport.stop();
  loop.advance(60s);
  EXPECT_EQ(launcher.children.size(), 1u);
  EXPECT_EQ(listener.stopped.size(), 1u);
}

TEST_F(TransportFixture, RestartStopsTheRunningHelperBeforeStartingAnother) {
  transport.start();
  auto& first = launcher.last();
  transport.restart();
  EXPECT_EQ(first.received, Strings{R"({"type":"shutdown"})"});
  EXPECT_EQ(launcher.children.size(), 1u);  // never two helpers competing for the adapter
  first.exit_with({false, 0});
  EXPECT_EQ(launcher.children.size(), 2u);
  EXPECT_TRUE(listener.stopped.empty());
}

TEST_F(TransportFixture, AHelperThatCannotStartIsReportedAsFailed) {
  launcher.fail_with = "Failed to execute child process (No such file or directory)";
  transport.start();
  EXPECT_EQ(
      take_messages(),
      (Strings{
          kStarting,
          R"x({"type":"ble_status","status":"failed","message":"The Bluetooth helper could not be started: Failed to execute child process (No such file or directory)"})x"}));
  transport.stop();
  EXPECT_EQ(listener.stopped.size(), 1u);
}

}  // namespace
}  // namespace cuevane::hub
