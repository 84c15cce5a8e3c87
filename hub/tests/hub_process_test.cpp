// The real cuevane-hub, started beside a scripted fake helper named cuevane-ble-peripheral in a
// private directory, talking over real pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "hub_process.h"

namespace cuevane::hub::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

class HubProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cuevane-hub-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::copy_file(HUB_BINARY, dir_ / "cuevane-hub");
    fs::copy_file(FAKE_HELPER_BINARY, dir_ / "cuevane-ble-peripheral");
    ASSERT_EQ(::mkfifo((dir_ / "control").c_str(), 0600), 0);
    control_fd_ = ::open((dir_ / "control").c_str(), O_RDWR | O_NONBLOCK);
    env_ = {{"FAKE_HELPER_RECORD", (dir_ / "record").string()},
            {"FAKE_HELPER_CONTROL", (dir_ / "control").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"CUEVANE_BLE_HELPER", ""},
            {"CUEVANE_DEFAULT_MODE", ""},
            {"CUEVANE_RELAY_URL", ""}};
  }
  void TearDown() override {
    hub_.reset();
    for (int pid : helper_pids()) ::kill(pid, SIGKILL);
    ::close(control_fd_);
    fs::remove_all(dir_);
  }

  HubProcess& start(std::map<std::string, std::string> extra = {}) {
    for (auto& [k, v] : extra) env_[k] = v;
    hub_ = std::make_unique<HubProcess>((dir_ / "cuevane-hub").string(), env_);
    return *hub_;
  }
  // Starts the hub and waits until the helper runs.
  HubProcess& start_with_helper(std::map<std::string, std::string> extra = {}) {
    auto& hub = start(std::move(extra));
    EXPECT_TRUE(wait_record([](const Strings& r) { return !r.empty(); }));
    return hub;
  }
  // Makes the running fake helper write `line` on its stdout (or obey a "!" instruction).
  void helper_says(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(control_fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  Strings record() const {
    Strings lines;
    std::ifstream in(dir_ / "record");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wait_record(const std::function<bool(const Strings&)>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (done(record())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done(record());
  }
  std::vector<int> helper_pids() const {
    std::vector<int> pids;
    for (const auto& line : record()) {
      if (line.rfind("started ", 0) == 0) pids.push_back(std::stoi(line.substr(8)));
    }
    return pids;
  }
  static auto contains(std::string needle) {
    return [needle](const Strings& r) { return std::find(r.begin(), r.end(), needle) != r.end(); };
  }
  std::string dispatch_request_id(HubProcess& hub) {
    auto request = hub.wait_for("input_dispatch_requested", 5s);
    EXPECT_TRUE(request);
    return request ? request->value("requestId", "") : "";
  }

  fs::path dir_;
  int control_fd_ = -1;
  std::map<std::string, std::string> env_;
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(HubProcessTest, AnnouncesItselfInOrderAndStartsTheHelperBesideItself) {
  auto& hub = start();
  const Strings expected = {
      R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:8787","defaultMode":"direct_bluetooth"})",
      R"({"type":"input_status","input":{"state":"ready","backend":"desktop_app_dispatch","message":"Slide commands are carried out by the Cuevane desktop app."}})",
      R"({"type":"connection_mode","mode":"direct_bluetooth"})",
      R"({"type":"ble_status","status":"starting"})",
  };
  for (const auto& line : expected) EXPECT_EQ(hub.read_line(5s), line);
  EXPECT_TRUE(wait_record([](const Strings& r) { return !r.empty(); }));
  EXPECT_EQ(helper_pids().size(), 1u);
  helper_says(R"({"type":"ble_state_changed","state":"advertising"})");
  EXPECT_EQ(hub.read_line(5s), R"({"type":"ble_status","status":"advertising"})");
  EXPECT_TRUE(hub.stderr_lines(100ms).empty());
}

TEST_F(HubProcessTest, AReloadedPageGetsTheCurrentStateBackWithoutDisturbingTheWatch) {
  auto& hub = start_with_helper();
  helper_says(R"({"type":"ble_state_changed","state":"advertising"})");
  helper_says(R"({"type":"watch_connected"})");
  helper_says(R"({"type":"ble_state_changed","state":"connected"})");
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "connected"));
  hub.write_line(R"({"type":"report_status"})");
  const Strings expected = {
      R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:8787","defaultMode":"direct_bluetooth"})",
      R"({"type":"input_status","input":{"state":"ready","backend":"desktop_app_dispatch","message":"Slide commands are carried out by the Cuevane desktop app."}})",
      R"({"type":"connection_mode","mode":"direct_bluetooth"})",
      R"({"type":"ble_status","status":"connected"})",
      R"({"type":"watch_status","status":"connected"})",
  };
  for (const auto& line : expected) EXPECT_EQ(hub.read_line(5s), line);
  EXPECT_EQ(hub.read_line(200ms), std::nullopt);
  // The helper was neither restarted nor told anything.
  EXPECT_EQ(helper_pids().size(), 1u);
  EXPECT_EQ(record().size(), 1u) << ::testing::PrintToString(record());
  EXPECT_TRUE(hub.stderr_lines().empty());
}

TEST_F(HubProcessTest, SettingsChooseTheRelayAddressAndDefaultMode) {
  auto& hub = start({{"CUEVANE_RELAY_URL", "wss://relay.example/ws"}, {"CUEVANE_DEFAULT_MODE", "relay"}});
  EXPECT_EQ(hub.read_line(5s), R"({"type":"sidecar_ready","relayUrl":"wss://relay.example/ws","defaultMode":"relay"})");
  auto mode = hub.wait_for("connection_mode", 5s);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "relay");
  EXPECT_EQ(hub.read_line(5s), R"({"type":"relay_status","status":"connecting"})");
  EXPECT_TRUE(record().empty());  // no helper in relay mode
}

TEST_F(HubProcessTest, EveryHelperEventIsMappedOrKeptOffThePage) {
  auto& hub = start_with_helper();
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  struct Case {
    std::string event;
    std::string page;  // empty: nothing reaches the page
  };
  const std::vector<Case> cases = {
      {R"({"type":"ble_state_changed","state":"advertising"})", R"({"type":"ble_status","status":"advertising"})"},
      {R"({"type":"watch_connected"})", R"({"type":"watch_status","status":"connected"})"},
      {R"({"type":"ble_state_changed","state":"connected"})", R"({"type":"ble_status","status":"connected"})"},
      {R"({"type":"ack_notified","frame":"PP1|A|a1|E","reason":"controller_ack"})",
       R"({"type":"watch_status","status":"command_acknowledged"})"},
      {R"({"type":"watch_disconnected"})", R"({"type":"watch_status","status":"disconnected"})"},
      {R"({"type":"ble_state_changed","state":"disconnected"})", R"({"type":"ble_status","status":"disconnected"})"},
      {R"({"type":"ble_state_changed","state":"powered_off"})", R"({"type":"ble_status","status":"powered_off"})"},
      {R"({"type":"ble_state_changed","state":"unauthorized"})", R"({"type":"ble_status","status":"unauthorized"})"},
      {R"({"type":"ble_state_changed","state":"unavailable","message":"Bluetooth state unknown"})",
       R"({"type":"ble_status","status":"unavailable","message":"Bluetooth state unknown"})"},
      {R"({"type":"ble_state_changed","state":"error","message":"Advertising failed"})",
       R"({"type":"ble_status","status":"failed","message":"Advertising failed"})"},
      {R"({"type":"malformed_command","message":"Rate limit exceeded"})", ""},
      {R"({"type":"ack_waiting_for_subscriber","reason":"controller_ack"})", ""},
      {R"({"type":"ack_notify_backpressure","reason":"controller_ack"})", ""},
      {R"({"type":"ack_pending_on_disconnect"})", ""},
      {R"({"type":"ack_received_from_controller","commandId":"a1","status":"executed"})", ""},
      {"this is not JSON", ""},
      {"!stderr Service add failed: org.bluez.Error.Failed", ""},
  };
  // A quiet event is followed by a marker; the marker must be the very next page line.
  const std::string marker = R"({"type":"watch_connected"})";
  for (const auto& c : cases) {
    helper_says(c.event);
    if (c.page.empty()) {
      helper_says(marker);
      EXPECT_EQ(hub.read_line(5s), R"({"type":"watch_status","status":"connected"})") << c.event;
    } else {
      EXPECT_EQ(hub.read_line(5s), c.page) << c.event;
    }
  }
  // Helper diagnostics and malformed frames are routine: they go to the log, not to stderr.
  EXPECT_TRUE(hub.stderr_lines(100ms).empty());
  std::ifstream log(dir_ / "state" / "cuevane" / "hub.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Service add failed: org.bluez.Error.Failed"), std::string::npos);
  EXPECT_NE(text.find("Rate limit exceeded"), std::string::npos);
}

TEST_F(HubProcessTest, CommandRoundTripAcknowledgesOnceToWatchAndPage) {
  auto& hub = start_with_helper();
  helper_says(R"({"type":"command_received","protocolVersion":2,"commandId":"a1","command":"NEXT_SLIDE"})");
  auto request = hub.wait_for("input_dispatch_requested", 5s);
  ASSERT_TRUE(request);
  const std::string id = (*request)["requestId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ((*request)["command"], "NEXT_SLIDE");
  EXPECT_EQ((*request)["transport"], "direct_bluetooth");

  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + id + R"(","status":"executed"})");
  const std::string ack =
      R"({"type":"command_acknowledgement","commandId":"a1","status":"executed","protocolVersion":2})";
  EXPECT_TRUE(wait_record(contains(ack)));
  auto acknowledged = hub.wait_for("command_acknowledged", 5s);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ((*acknowledged)["commandId"], "a1");
  EXPECT_EQ((*acknowledged)["status"], "executed");
  EXPECT_FALSE(acknowledged->contains("message"));
  EXPECT_GE((*acknowledged)["executedAt"].get<long long>(), before);

  // The same answer again, and an id that was never issued: no effect anywhere.
  hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + id + R"(","status":"failed","message":"again"})");
  hub.write_line(
      R"({"type":"input_dispatch_result","requestId":"0123456789abcdef0123456789abcdef","status":"executed"})");
  helper_says(R"({"type":"watch_connected"})");
  EXPECT_EQ(hub.read_line(5s), R"({"type":"watch_status","status":"connected"})");
  const Strings lines = record();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("command_acknowledgement") != std::string::npos; }),
            1);
  EXPECT_TRUE(hub.stderr_lines().empty());
}

// The page carries out one command at a time: the second reaches it once the first is answered,
// and each answer goes to its own command.
TEST_F(HubProcessTest, TwoCommandsReachThePageOneAtATimeAndAreRoutedByRequestId) {
  auto& hub = start_with_helper();
  helper_says(R"({"type":"command_received","protocolVersion":1,"commandId":"x1","command":"NEXT_SLIDE"})");
  const auto first = dispatch_request_id(hub);
  helper_says(R"({"type":"command_received","protocolVersion":2,"commandId":"x2","command":"PREVIOUS_SLIDE"})");
  EXPECT_FALSE(hub.wait_for("input_dispatch_requested", 300ms)) << "the second command overtook the first";
  hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + first + R"(","status":"executed"})");
  const auto second = dispatch_request_id(hub);
  ASSERT_NE(first, second);
  hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + second +
                 R"(","status":"failed","message":"PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running."})");
  EXPECT_TRUE(wait_record(
      contains(R"({"type":"command_acknowledgement","commandId":"x1","status":"executed","protocolVersion":1})")));
  EXPECT_TRUE(wait_record(
      contains(R"({"type":"command_acknowledgement","commandId":"x2","status":"failed","protocolVersion":2})")));
  auto failed = hub.wait_for("command_acknowledged", 5s, "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["commandId"], "x2");
  EXPECT_EQ((*failed)["message"], "PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running.");
}

TEST_F(HubProcessTest, AnEndedPresentationReachesTheWatchAsPresentationEnded) {
  auto& hub = start_with_helper();
  helper_says(R"({"type":"command_received","protocolVersion":2,"commandId":"e1","command":"NEXT_SLIDE"})");
  const auto id = dispatch_request_id(hub);
  hub.write_line(
      R"({"type":"input_dispatch_result","requestId":")" + id +
      R"(","status":"failed","message":"PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended."})");
  EXPECT_TRUE(wait_record(contains(
      R"({"type":"command_acknowledgement","commandId":"e1","status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":2})")));
  auto acknowledged = hub.wait_for("command_acknowledged", 5s);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(
      acknowledged->dump().find(R"({"type":"command_acknowledged","message":"PRESENTATION_TARGET_SLIDESHOW_ENDED)"), 0u)
      << acknowledged->dump();
}

TEST_F(HubProcessTest, AnUnansweredCommandTimesOut) {
  auto& hub = start_with_helper({{"CUEVANE_HUB_COMMAND_TIMEOUT_MS", "300"}});
  helper_says(R"({"type":"command_received","protocolVersion":1,"commandId":"t1","command":"START_PRESENTATION"})");
  const auto id = dispatch_request_id(hub);
  auto acknowledged = hub.wait_for("command_acknowledged", 5s);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ((*acknowledged)["status"], "failed");
  EXPECT_NE((*acknowledged)["message"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_TRUE(wait_record(
      contains(R"({"type":"command_acknowledgement","commandId":"t1","status":"failed","protocolVersion":1})")));
  // The page's late answer changes nothing.
  hub.write_line(R"({"type":"input_dispatch_result","requestId":")" + id + R"(","status":"executed"})");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(contains(
      R"({"type":"command_acknowledgement","commandId":"t1","status":"executed","protocolVersion":1})")(record()));
}

TEST_F(HubProcessTest, AHelperCrashIsReportedAndTheHelperRestarted) {
  auto& hub = start_with_helper({{"CUEVANE_HUB_RESTART_DELAY_MS", "200"}});
  helper_says("!exit 3");
  auto failed = hub.wait_for("ble_status", 5s, "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "The Bluetooth helper stopped unexpectedly (exit status: 3); restarting in 200 ms.");
  EXPECT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  EXPECT_TRUE(wait_record([this](const Strings&) { return helper_pids().size() == 2; }));
  // The new helper is served like the first.
  helper_says(R"({"type":"ble_state_changed","state":"advertising"})");
  EXPECT_TRUE(hub.wait_for("ble_status", 5s, "advertising"));
  helper_says("!exit 4");
  failed = hub.wait_for("ble_status", 5s, "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], "The Bluetooth helper stopped unexpectedly (exit status: 4); restarting in 400 ms.");
  EXPECT_TRUE(hub.stderr_lines().empty());
}

TEST_F(HubProcessTest, StopsWithinTwoSecondsAndTakesTheHelperAlong) {
  struct Case {
    const char* name;
    const char* stubborn;
    std::function<void(HubProcess&)> stop;
  };
  const Case cases[] = {
      {"shutdown line", "0", [](HubProcess& h) { h.write_line(R"({"type":"shutdown"})"); }},
      {"end of input", "0", [](HubProcess& h) { h.close_stdin(); }},
      {"SIGTERM", "0", [](HubProcess& h) { ::kill(h.pid(), SIGTERM); }},
      {"helper ignores shutdown and TERM", "1", [](HubProcess& h) { h.write_line(R"({"type":"shutdown"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "record");
    auto& hub = start_with_helper({{"FAKE_HELPER_STUBBORN", c.stubborn}});
    ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
    const int helper = helper_pids().at(0);
    const auto began = Clock::now();
    c.stop(hub);
    auto status = hub.wait_exit(3s);
    const auto took = Clock::now() - began;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(contains(R"({"type":"shutdown"})")(record()));
    EXPECT_TRUE(wait_record([helper](const Strings&) { return process_gone(helper); }, 2s));
    if (std::string(c.stubborn) == "0") {
      EXPECT_TRUE(contains("exit 0")(record()));
    }
    EXPECT_TRUE(hub.stderr_lines().empty());
  }
}

TEST_F(HubProcessTest, AHubKilledWithSigkillLeavesNoHelperBehind) {
  auto& hub = start_with_helper({{"FAKE_HELPER_STUBBORN", "1"}});
  const int helper = helper_pids().at(0);
  ASSERT_FALSE(process_gone(helper));
  ::kill(hub.pid(), SIGKILL);
  ASSERT_TRUE(hub.wait_exit(2s));
  EXPECT_TRUE(wait_record([helper](const Strings&) { return process_gone(helper); }, 2s));
}

TEST_F(HubProcessTest, BadLinesAreReportedOnceAndTheHubCarriesOn) {
  auto& hub = start_with_helper();
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  const Strings bad = {
      "not json at all",
      "[1,2,3]",
      R"({"type":"teleport"})",
      R"({"type":"input_dispatch_result","requestId":7,"status":"executed"})",
      R"({"type":"new_session","force":"please"})",
      std::string("{\"type\":\"disconnect\xff\"}"),
  };
  for (const auto& line : bad) hub.write_line(line);
  hub.write_line("   ");  // a blank line is nothing, not an error
  hub.write_line(R"({"type":"start_direct_bluetooth"})");
  auto mode = hub.wait_for("connection_mode", 5s);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "direct_bluetooth");
  const auto& errors = hub.stderr_lines(300ms);
  // The last line fails like the first (not JSON): that repeat is counted, not shown again.
  ASSERT_EQ(errors.size(), bad.size() - 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "Ignored a message from the control page: the line is not valid JSON.");
  EXPECT_EQ(errors[2], "Ignored a message from the control page: unknown message type \"teleport\".");
  EXPECT_EQ(errors[3], "Ignored a message from the control page: input_dispatch_result.requestId must be a string.");
  // Still fully working: a command goes through.
  helper_says(R"({"type":"command_received","protocolVersion":1,"commandId":"ok","command":"NEXT_SLIDE"})");
  EXPECT_FALSE(dispatch_request_id(hub).empty());
  EXPECT_EQ(helper_pids().size(), 1u);
}

TEST_F(HubProcessTest, ADeeplyNestedLineUnderTheSizeLimitIsRefusedAndTheHubCarriesOn) {
  auto& hub = start_with_helper();
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  // 400 KB: under the line limit, far deeper than any real message.
  hub.write_line("{\"type\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
  hub.write_line(R"({"type":"start_direct_bluetooth"})");
  EXPECT_TRUE(hub.wait_for("connection_mode", 5s));
  EXPECT_EQ(hub.stderr_lines(200ms),
            Strings{"Ignored a message from the control page: the line nests arrays or objects too deeply."});
  EXPECT_FALSE(hub.wait_exit(0ms));
}

TEST_F(HubProcessTest, FloodsAreCountedNotRepeatedOnStderrAndInTheLog) {
  // All of it must fall into one window however slow the machine is; the shutdown flushes the counts.
  auto& hub = start_with_helper({{"CUEVANE_HUB_REPEAT_WINDOW_MS", "600000"}});
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  // A page gone wrong, and a watch hammering the rate limit.
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += "garbage\n";
  chunk.pop_back();
  for (int i = 0; i < 100; ++i) {
    hub.write_line(chunk);
    hub.stderr_lines();  // keep the pipe drained, whatever the hub writes
  }
  for (int i = 0; i < 50; ++i)
    helper_says(R"({"type":"malformed_command","message":"BLE command rate limit exceeded"})");
  for (int i = 0; i < 50; ++i) hub.write_line(R"({"type":"teleport)" + std::to_string(i) + R"("})");
  helper_says(R"({"type":"watch_connected"})");
  ASSERT_TRUE(hub.wait_for("watch_status", 5s, "connected"));
  hub.write_line(R"({"type":"shutdown"})");
  ASSERT_TRUE(hub.wait_exit(3s));
  const std::string bad = "Ignored a message from the control page: the line is not valid JSON.";
  Strings expected{bad};
  for (int i = 0; i < 9; ++i) {
    expected.push_back(R"(Ignored a message from the control page: unknown message type "teleport)" +
                       std::to_string(i) + R"(".)");
  }
  expected.push_back(bad + " (repeated 99999 more times)");
  expected.push_back("41 more messages of other kinds left out.");
  EXPECT_EQ(hub.stderr_lines(), expected);
  std::ifstream in(dir_ / "state" / "cuevane" / "hub.log");
  Strings log;
  for (std::string line; std::getline(in, line);) log.push_back(line);
  auto count = [&log](const std::string& needle) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count("not valid JSON"), 2);
  EXPECT_EQ(count("rate limit exceeded"), 2);
  EXPECT_EQ(count("rate limit exceeded\"} (repeated 49 more times)"), 1);
  EXPECT_LT(log.size(), 200u);
}

TEST_F(HubProcessTest, ModeChangesAnswerAndStopOrStartTheHelper) {
  auto& hub = start_with_helper({{"CUEVANE_RELAY_URL", "ws://127.0.0.1:9"}});  // nobody listens there
  ASSERT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  hub.write_line(R"({"type":"new_session"})");
  EXPECT_EQ(hub.read_line(5s), R"({"type":"connection_mode","mode":"relay"})");
  EXPECT_EQ(hub.read_line(5s), R"({"type":"relay_status","status":"connecting"})");
  EXPECT_TRUE(hub.wait_for("ble_status", 5s, "stopped"));
  EXPECT_TRUE(wait_record(contains("exit 0")));

  hub.write_line(R"({"type":"start_direct_bluetooth"})");
  EXPECT_TRUE(hub.wait_for("connection_mode", 5s));
  EXPECT_TRUE(hub.wait_for("ble_status", 5s, "starting"));
  EXPECT_TRUE(wait_record([this](const Strings&) { return helper_pids().size() == 2; }));

  hub.write_line(R"({"type":"restart_direct_bluetooth"})");
  auto restarted = hub.wait_for("connection_mode", 5s);
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)["mode"], "direct_bluetooth");
  EXPECT_TRUE(wait_record([this](const Strings&) { return helper_pids().size() == 3; }));

  hub.write_line(R"({"type":"disconnect"})");
  auto mode = hub.wait_for("connection_mode", 5s);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "stopped");
  EXPECT_TRUE(hub.wait_for("ble_status", 5s, "stopped"));
  for (int pid : helper_pids()) EXPECT_TRUE(wait_record([pid](const Strings&) { return process_gone(pid); }, 2s));
}

TEST_F(HubProcessTest, TheRealHelperWithoutBluetoothIsReportedAndTheHubStaysUp) {
  const std::string real = REAL_HELPER_BINARY;
  if (real.empty()) GTEST_SKIP() << "cuevane-ble-peripheral is not part of this build";
  fs::remove(dir_ / "cuevane-ble-peripheral");
  fs::copy_file(real, dir_ / "cuevane-ble-peripheral");
  auto& hub = start({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
  std::optional<Json> status;
  for (;;) {
    status = hub.wait_for("ble_status", 10s);
    ASSERT_TRUE(status) << "no Bluetooth status from the real helper";
    if ((*status)["status"] != "starting") break;
  }
  const std::string reported = (*status)["status"];
  EXPECT_TRUE(reported == "unavailable" || reported == "unsupported") << status->dump();
  hub.write_line(R"({"type":"start_direct_bluetooth"})");
  EXPECT_TRUE(hub.wait_for("connection_mode", 5s));
  hub.write_line(R"({"type":"shutdown"})");
  auto exit = hub.wait_exit(3s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
}

}  // namespace
}  // namespace cuevane::hub::testing
