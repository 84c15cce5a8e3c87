/*
 * Drives one Hub in-process against fakes for the loop, the Bluetooth helper, the relay link and
 * the resume store, so time moves only when a test advances it. Page messages go in through
 * page_line() and the hub's answers collect in page; the helper and relay fakes speak with say(),
 * and what the hub sent them is read from received and take_sent(). SetUp has already started a
 * hub in Bluetooth mode, so a test usually empties page with take(), causes one event and compares
 * the exact lines. Tests that need other settings, or a successor, call make() again on the same
 * fakes.
 */
#include "hub/src/hub.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "hub/src/direct_bluetooth_transport.h"
#include "hub/src/relay_transport.h"

namespace cuevane::hub {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// hub is declared last and so destroyed first, while the fakes and lists its callbacks reach still
// exist. The fakes outlive a hub replaced by make(): that is how a successor finds the resume
// store, and why tests put relay.state and launcher.children back by hand.
struct HubFixture : ::testing::Test {
  testing::ManualLoop loop;
  testing::CountingIds ids;
  testing::RecordingLog log;
  testing::FakeLauncher launcher;
  testing::FakeRelayLink relay;
  testing::MemoryResumeStore resume;
  Strings page;
  Strings faults;
  bool finished = false;
  std::unique_ptr<Hub> hub;

  // May be called again within a test. The fakes are not reset, so clear whatever the new checks
  // count.
  void make(HubSettings settings = {}) {
    settings.helper_path = "/bin/helper";
    hub = std::make_unique<Hub>(
        HubPorts{loop, ids, log, [this](const Json& m) { page.push_back(m.dump()); },
                 [this](std::string_view f) { faults.emplace_back(f); }, [this] { finished = true; }, &resume},
        settings,
        [this](TransportListener& l) {
          return std::make_unique<DirectBluetoothTransport>(l, loop, launcher, log, "/bin/helper", HelperTiming{});
        },
        [this, settings](TransportListener& l) {
          // Can run long after make() has returned, when the page asks for relay mode, which is
          // why the lambda holds its own copy of settings.
          return std::make_unique<RelayTransport>(l, loop, relay, log, settings.relay_url);
        });
    hub->start();
  }
  void SetUp() override { make(); }
  // Leaves page empty, so each call gives only the lines since the one before.
  Strings take() { return std::exchange(page, {}); }
  // The newest helper. A test that still needs the one before must take its reference ahead of the
  // mode change.
  testing::FakeChild& helper() { return launcher.last(); }
  void answer(const std::string& request_id, const char* status = "executed") {
    hub->page_line(R"({"type":"input_dispatch_result","requestId":")" + request_id + R"(","status":")" + status +
                   "\"}");
  }
  // From Bluetooth mode to relay mode, with session "s1" and a watch paired with it.
  void pair_over_relay(const std::string& resume_token) {
    // The steps follow the order of a real session: the old helper goes, the link is accepted, and
    // only then can the relay announce a session and its watch. The expiry values 5 and 9 come
    // back unchanged in the session line sent to the page.
    hub->page_line(R"({"type":"new_session"})");
    helper().exit_with({false, 0});
    relay.accept();
    relay.say(R"({"type":"session_created","sessionId":"s1","resumeToken":")" + resume_token +
              R"(","pairingCode":"123456","pairingCodeExpiresAt":5,"expiresAt":9})");
    relay.say(R"({"type":"watch_paired","sessionId":"s1"})");
  }
  // The requestIds of the input_dispatch_requested lines among `lines`, in order.
  static Strings requested(const Strings& lines) {
    Strings ids;
    for (const auto& line : lines) {
      Json message = Json::parse(line);
      if (message["type"] == "input_dispatch_requested") ids.push_back(message["requestId"]);
    }
    return ids;
  }
  // Speaks as the helper passing on a watch's command. The version matters because the
  // acknowledgement has to carry the same one.
  void command(const char* id, int version, const char* name) {
    helper().say(R"({"type":"command_received","protocolVersion":)" + std::to_string(version) + R"(,"commandId":")" +
                 id + R"(","command":")" + name + "\"}");
  }
};

TEST_F(HubFixture, AnnouncesItselfThenEntersTheDefaultMode) {
  // The mode comes before the transport's own status, because the page resets its watch and
  // pairing code when it hears a mode.
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:8787","defaultMode":"direct_bluetooth"})",
          R"({"type":"input_status","input":{"state":"ready","backend":"desktop_app_dispatch","message":"Slide commands are carried out by the Cuevane desktop app."}})",
          R"({"type":"connection_mode","mode":"direct_bluetooth"})",
          R"({"type":"ble_status","status":"starting"})",
      }));
  EXPECT_EQ(launcher.children.size(), 1u);
}

TEST_F(HubFixture, ACommandTravelsToThePageAndItsResultBackToTheWatchOnce) {
  take();
  // Two ids are in play: the watch's "a1", and "req-1", which the hub makes for the page. The page
  // answers by the second and the watch is answered by the first.
  command("a1", 2, "NEXT_SLIDE");
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"input_dispatch_requested","requestId":"req-1","command":"NEXT_SLIDE","transport":"direct_bluetooth"})",
          R"({"type":"watch_status","status":"command_received"})"}));
  // The fake clock starts at 1700000000000, so an answer after 1234 ms is stamped 1700000001234.
  loop.advance(1234ms);
  hub->page_line(R"({"type":"input_dispatch_result","requestId":"req-1","status":"executed"})");
  EXPECT_EQ(helper().received,
            Strings{R"({"type":"command_acknowledgement","commandId":"a1","status":"executed","protocolVersion":2})"});
  EXPECT_EQ(
      take(),
      Strings{R"({"type":"command_acknowledged","commandId":"a1","status":"executed","executedAt":1700000001234})"});

  // A second answer to a settled request and an answer to an id never handed out are both dropped
  // without a word to the watch or the page.
  hub->page_line(R"({"type":"input_dispatch_result","requestId":"req-1","status":"failed","message":"x"})");
  hub->page_line(R"({"type":"input_dispatch_result","requestId":"forged","status":"executed"})");
  EXPECT_EQ(helper().received.size(), 1u);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(faults.empty());  // stale answers are routine, not faults
}

TEST_F(HubFixture, FailuresReachTheWatchWithPresentationEndsMarked) {
  struct Case {
    int version;
    const char* message;
    const char* ack;
  };
  // Either prefix for an ended presentation becomes the errorCode PRESENTATION_ENDED, under
  // protocol version 1 as well as 2. Another failure, such as a target that is not running, goes
  // to the watch without an errorCode.
  const Case cases[] = {
      {2, "PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.",
       R"({"type":"command_acknowledgement","commandId":"c","status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":2})"},
      {1, "PRESENTATION_ENDED: done",
       R"({"type":"command_acknowledgement","commandId":"c","status":"failed","errorCode":"PRESENTATION_ENDED","protocolVersion":1})"},
      {2, "PRESENTATION_TARGET_NOT_RUNNING: Keynote is not running.",
       R"({"type":"command_acknowledgement","commandId":"c","status":"failed","protocolVersion":2})"},
  };
  // Follows the hub's own numbering: each command is settled before the next arrives, so the three
  // rounds use req-1, req-2 and req-3.
  int n = 0;
  for (const auto& c : cases) {
    take();
    command("c", c.version, "NEXT_SLIDE");
    Json result{{"type", "input_dispatch_result"},
                {"requestId", "req-" + std::to_string(++n)},
                {"status", "failed"},
                {"message", c.message}};
    hub->page_line(result.dump());
    EXPECT_EQ(helper().received.back(), c.ack);
    Json ack = Json::parse(take().back());
    // The page gets the full message back, prefix included, while the watch gets at most the
    // errorCode.
    EXPECT_EQ(ack["message"], c.message);
    EXPECT_EQ(ack["status"], "failed");
  }
}

TEST_F(HubFixture, AnUnansweredCommandTimesOutToTheWatchAndThePage) {
  command("t1", 2, "PREVIOUS_SLIDE");
  take();
  // The limit is 10 s by default: nothing happens at 9999 ms, and the next millisecond fails the
  // command, stamped 1700000010000.
  loop.advance(9999ms);
  EXPECT_TRUE(helper().received.empty());
  loop.advance(1ms);
  EXPECT_EQ(helper().received,
            Strings{R"({"type":"command_acknowledgement","commandId":"t1","status":"failed","protocolVersion":2})"});
  EXPECT_EQ(
      take(),
      Strings{
          R"({"type":"command_acknowledged","message":"COMMAND_TIMEOUT: The slide command timed out: the desktop app did not answer within 10 s.","commandId":"t1","status":"failed","executedAt":1700000010000})"});
  // An answer after the time-out must not reach the watch as a second, contradictory
  // acknowledgement.
  hub->page_line(R"({"type":"input_dispatch_result","requestId":"req-1","status":"executed"})");
  EXPECT_EQ(helper().received.size(), 1u);
  EXPECT_TRUE(take().empty());
}

TEST_F(HubFixture, ModeChangesAnswerAndSettleCommandsOfTheOldTransport) {
  command("m1", 1, "NEXT_SLIDE");
  // Taken now, because helper() will mean the new child once Bluetooth starts again.
  auto& old_helper = helper();
  take();
  hub->page_line(R"({"type":"new_session"})");
  // The acknowledgement has to go out ahead of the shutdown line, while the old helper can still
  // pass it on to the watch.
  EXPECT_EQ(old_helper.received,
            (Strings{R"({"type":"command_acknowledgement","commandId":"m1","status":"failed","protocolVersion":1})",
                     R"({"type":"shutdown"})"}));
  // The page likewise sees the old command settled before it hears of the new mode.
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"command_acknowledged","message":"The connection changed before the slide command finished.","commandId":"m1","status":"failed","executedAt":1700000000000})",
          R"({"type":"connection_mode","mode":"relay"})",
          R"({"type":"relay_status","status":"connecting"})",
      }));
  EXPECT_EQ(hub->pending_commands(), 0u);
  EXPECT_EQ(relay.urls, Strings{"ws://127.0.0.1:8787/v1/desktop"});
  relay.accept();
  // The session is requested as soon as the link is accepted, without another message from the
  // page.
  EXPECT_EQ(relay.take_sent(), Strings{R"({"type":"create_session"})"});
  // Asking again while the session is being made is answered, and makes no second session.
  hub->page_line(R"({"type":"new_session"})");
  EXPECT_EQ(take(), (Strings{R"({"type":"relay_status","status":"connected"})",
                             R"({"type":"connection_mode","mode":"relay"})"}));
  EXPECT_TRUE(relay.take_sent().empty());
  // Back to Bluetooth while the old helper is still on its way out: the new one waits for it.
  hub->page_line(R"({"type":"start_direct_bluetooth"})");
  EXPECT_EQ(launcher.children.size(), 1u);
  old_helper.exit_with({false, 0});
  EXPECT_EQ(launcher.children.size(), 2u);
  EXPECT_EQ(relay.state, testing::FakeRelayLink::State::closing);
  // Covers both steps, the request for Bluetooth and the old helper's exit.
  EXPECT_EQ(take(), (Strings{R"({"type":"relay_status","status":"stopped"})",
                             R"({"type":"connection_mode","mode":"direct_bluetooth"})",
                             R"({"type":"ble_status","status":"starting"})",
                             R"({"type":"watch_status","status":"disconnected"})"}));  // the old helper's watch

  hub->page_line(R"({"type":"disconnect"})");
  helper().exit_with({false, 0});
  EXPECT_EQ(take(),
            (Strings{R"({"type":"connection_mode","mode":"stopped"})", R"({"type":"ble_status","status":"stopped"})"}));
  // Disconnecting in Bluetooth mode leaves the hub with no mode at all, unlike in relay mode,
  // where the mode stays.
  EXPECT_EQ(hub->mode(), std::nullopt);
}

TEST_F(HubFixture, ACommandFromATransportOnItsWayOutIsRefused) {
  hub->page_line(R"({"type":"disconnect"})");
  // The helper has been told to stop but has not exited, so it can still deliver a command. The
  // hub refuses it at once and queues nothing, as no answer could be waited for.
  command("late", 1, "NEXT_SLIDE");
  EXPECT_EQ(helper().received.back(),
            R"({"type":"command_acknowledgement","commandId":"late","status":"failed","protocolVersion":1})");
  EXPECT_EQ(hub->pending_commands(), 0u);
}

TEST_F(HubFixture, ShutdownStopsTheHelperThenFinishes) {
  hub->page_line(R"({"type":"shutdown"})");
  EXPECT_EQ(helper().received, Strings{R"({"type":"shutdown"})"});
  // Being asked to stop is not enough: the hub reports itself finished only after the helper's
  // exit.
  EXPECT_FALSE(finished);
  hub->page_line(R"({"type":"start_direct_bluetooth"})");  // ignored once stopping
  EXPECT_EQ(launcher.children.size(), 1u);
  helper().exit_with({false, 0});
  EXPECT_TRUE(finished);
}

TEST_F(HubFixture, ShutdownIsBoundedEvenIfTheHelperNeverGoes) {
  hub->shutdown();
  // The waits add up to 500 + 500 + 250 = 1250 ms, so this is the last moment at which the hub
  // must still be waiting.
  loop.advance(1249ms);  // shutdown line, 500 ms, TERM, 500 ms, KILL, 250 ms
  EXPECT_FALSE(finished);
  loop.advance(1ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(helper().signals, (std::vector<int>{SIGTERM, SIGKILL}));
}

TEST_F(HubFixture, BadLinesAreReportedOnceEachAndChangeNothing) {
  take();
  // In turn: text that is not JSON, JSON that is not an object, an unknown type, and a known type
  // without its status.
  const char* lines[] = {"garbage", "[]", R"({"type":"fly"})", R"({"type":"input_dispatch_result","requestId":"r"})"};
  for (const char* line : lines) hub->page_line(line);
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[2], "Ignored a message from the control page: unknown message type \"fly\".");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(hub->mode(), Transport::direct_bluetooth);
}

TEST_F(HubFixture, RelayAsDefaultModeConnectsAndDisconnectEndsOnlyTheSession) {
  // SetUp's hub has already launched a helper and filled page; without clearing both, the check
  // that relay mode launches no helper would fail.
  launcher.children.clear();
  page.clear();
  HubSettings settings;
  settings.default_mode = Transport::relay;
  settings.relay_url = "wss://relay.example";
  make(settings);
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"sidecar_ready","relayUrl":"wss://relay.example","defaultMode":"relay"})",
          R"({"type":"input_status","input":{"state":"ready","backend":"desktop_app_dispatch","message":"Slide commands are carried out by the Cuevane desktop app."}})",
          R"({"type":"connection_mode","mode":"relay"})",
          R"({"type":"relay_status","status":"connecting"})",
      }));
  EXPECT_TRUE(launcher.children.empty());
  relay.accept();
  relay.say(
      R"({"type":"session_created","sessionId":"s1","resumeToken":"r","pairingCode":"123456","pairingCodeExpiresAt":5,"expiresAt":9})");
  take();
  // Throws away the create_session sent on accept, so that the next check sees only what the
  // disconnect causes.
  relay.take_sent();
  hub->page_line(R"({"type":"disconnect"})");
  EXPECT_EQ(relay.take_sent(), Strings{R"({"type":"end_session"})"});
  EXPECT_EQ(take(), (Strings{R"({"type":"session_cleared"})", R"({"type":"watch_status","status":"disconnected"})"}));
  EXPECT_EQ(hub->mode(), Transport::relay);  // still in relay mode, ready for a new code
  hub->page_line(R"({"type":"new_session"})");
  // The link was never closed, so the new session is requested at once, with no second connect.
  EXPECT_EQ(relay.take_sent(), Strings{R"({"type":"create_session"})"});
}

// A watch connected over Bluetooth, then the same hub in relay mode with a paired watch: asking
// the running mode to start again, and asking for the status, both tell the page all of it
// (the page resets its watch and pairing code on every mode answer) and change nothing.
TEST_F(HubFixture, TheRunningModesStateIsToldAgainWheneverThePageAsks) {
  const std::string ready =
      R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:8787","defaultMode":"direct_bluetooth"})";
  const std::string input =
      R"({"type":"input_status","input":{"state":"ready","backend":"desktop_app_dispatch","message":"Slide commands are carried out by the Cuevane desktop app."}})";
  struct Case {
    const char* bluetooth_request;
    const char* relay_request;
    Strings first;  // what comes before the connection mode
  };
  // Asking for the running mode again repeats the mode and what follows it. Asking for the status
  // puts the greeting and the input status in front of the same lines.
  const Case cases[] = {
      {R"({"type":"start_direct_bluetooth"})", R"({"type":"new_session"})", {}},
      {R"({"type":"report_status"})", R"({"type":"report_status"})", {ready, input}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bluetooth_request);
    // Drops the helper of SetUp or of the round before, so that the count of one below speaks for
    // this round's hub alone.
    launcher.children.clear();
    make();
    helper().say(R"({"type":"ble_state_changed","state":"advertising"})");
    helper().say(R"({"type":"watch_connected"})");
    helper().say(R"({"type":"ble_state_changed","state":"connected"})");
    take();
    hub->page_line(c.bluetooth_request);
    Strings expected = c.first;
    expected.insert(expected.end(), {R"({"type":"connection_mode","mode":"direct_bluetooth"})",
                                     R"({"type":"ble_status","status":"connected"})",
                                     R"({"type":"watch_status","status":"connected"})"});
    EXPECT_EQ(take(), expected);
    // The request launched no second helper and sent nothing to the running one, so the connected
    // watch is left undisturbed.
    EXPECT_EQ(launcher.children.size(), 1u);
    EXPECT_TRUE(helper().received.empty());

    pair_over_relay("r");
    take();
    relay.take_sent();
    hub->page_line(c.relay_request);
    expected = c.first;
    expected.insert(
        expected.end(),
        {R"({"type":"connection_mode","mode":"relay"})", R"({"type":"relay_status","status":"connected"})",
         R"({"type":"session","sessionId":"s1","pairingCode":"123456","expiresAt":9,"pairingCodeExpiresAt":5})",
         R"({"type":"watch_status","status":"connected"})"});
    EXPECT_EQ(take(), expected);
    EXPECT_TRUE(relay.take_sent().empty());  // the paired watch keeps its session
    EXPECT_TRUE(faults.empty());
    // The hub goes before its link is put back to down, so it never sees the change; the next
    // round then starts with an unconnected relay.
    hub.reset();
    relay.state = testing::FakeRelayLink::State::down;
  }
}

TEST_F(HubFixture, ReportStatusWhileStoppedSaysNoWatch) {
  hub->page_line(R"({"type":"disconnect"})");
  helper().exit_with({false, 0});
  take();
  hub->page_line(R"({"type":"report_status"})");
  const Strings lines = take();
  // The first two lines are the greeting and the input status. With no transport running there is
  // no watch state to repeat, yet the page is still told that none is connected.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"type":"connection_mode","mode":"stopped"})");
  EXPECT_EQ(lines[3], R"({"type":"watch_status","status":"disconnected"})");
  EXPECT_EQ(hub->mode(), std::nullopt);
}

// START then NEXT 100 ms later: NEXT reaches the page only once START is answered, and its own
// time-out runs from then, not from its arrival.
TEST_F(HubFixture, CommandsRunOneAtATimeInTheOrderTheyCame) {
  take();
  command("s1", 2, "START_PRESENTATION");
  loop.advance(100ms);
  command("n1", 2, "NEXT_SLIDE");
  command("p1", 2, "PREVIOUS_SLIDE");
  // Three commands are pending, but the page has been given only the first; the others wait inside
  // the hub.
  EXPECT_EQ(requested(take()), Strings{"req-1"});
  EXPECT_EQ(hub->pending_commands(), 3u);

  // START is answered 9.1 s after it came, within its own 10 s. If the time-out of NEXT ran from
  // its arrival, it would end 1 s from here and break the silence checked below.
  loop.advance(9000ms);
  answer("req-1");
  Strings lines = take();
  EXPECT_EQ(requested(lines), Strings{"req-2"});
  // The finished command is acknowledged first and the next one handed over afterwards, so the
  // page never holds two at once.
  EXPECT_NE(lines.front().find(R"("commandId":"s1","status":"executed")"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(R"("command":"NEXT_SLIDE")"), std::string::npos) << lines.back();

  loop.advance(9999ms);  // 19.1 s after NEXT arrived, but 9.999 s after it was handed over
  EXPECT_TRUE(take().empty());
  loop.advance(1ms);
  lines = take();
  // A time-out frees the queue just as an answer does: NEXT fails and PREVIOUS is handed over in
  // the same step.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("commandId":"n1","status":"failed")"), std::string::npos) << lines[0];
  EXPECT_EQ(requested(lines), Strings{"req-3"});
  answer("req-3");
  EXPECT_EQ(helper().received.size(), 3u);
  EXPECT_EQ(hub->pending_commands(), 0u);
}

// The page's web process died: the watch hears about the command it was carrying and those
// waiting behind it at once, and about any that come before the reloaded page asks for the state.
TEST_F(HubFixture, APageThatWentAwayHasItsCommandsAnsweredAtOnce) {
  const std::string gone_text =
      "The Cuevane window stopped before the slide command finished; it is reloading. Try again.";
  command("a", 2, "NEXT_SLIDE");
  command("b", 2, "NEXT_SLIDE");
  take();
  hub->page_line(R"({"type":"page_gone"})");
  // Begins with the quote that closes the commandId, so each expected line is the start of the
  // message, the id and this tail.
  const std::string failed_ack = R"(","status":"failed","protocolVersion":2})";
  EXPECT_EQ(helper().received, (Strings{R"({"type":"command_acknowledgement","commandId":"a)" + failed_ack,
                                        R"({"type":"command_acknowledgement","commandId":"b)" + failed_ack}));
  Strings lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["message"], gone_text);
  // Failing "a" must not hand "b" to a page that is no longer there; both are settled in the order
  // they came.
  EXPECT_TRUE(requested(lines).empty());
  EXPECT_EQ(hub->pending_commands(), 0u);

  command("c", 2, "NEXT_SLIDE");
  // Until the page asks for the state again, a command is refused on arrival instead of waiting 10
  // s for a time-out.
  EXPECT_EQ(helper().received.back(), R"({"type":"command_acknowledgement","commandId":"c)" + failed_ack);
  EXPECT_TRUE(requested(take()).empty());

  // This request is the sign that the reloaded page is listening, and from here on commands are
  // handed over again.
  hub->page_line(R"({"type":"report_status"})");
  take();
  command("d", 2, "NEXT_SLIDE");
  // A requestId is made only on handing a command over, so neither "b" nor "c" used one up.
  EXPECT_EQ(requested(take()), Strings{"req-2"});  // "b" never reached the page
  answer("req-2");
  EXPECT_EQ(helper().received.back(),
            R"({"type":"command_acknowledgement","commandId":"d","status":"executed","protocolVersion":2})");
}

// What a service leaves for its successor: the mode and relay session while it runs, nothing after
// an orderly end. A successor started to resume takes them up; one started afresh clears them.
TEST_F(HubFixture, TheModeAndRelaySessionAreKeptForASuccessor) {
  // The point is written as soon as a mode is entered, so a service that dies early still leaves
  // something behind. Bluetooth has no session to keep.
  EXPECT_EQ(resume.point, (ResumePoint{Transport::direct_bluetooth, std::nullopt}));
  pair_over_relay("tok");
  EXPECT_EQ(resume.point, (ResumePoint{Transport::relay, SessionResume{"s1", "tok"}}));
  // The resume token is enough to take the session over, so it must not show up in a log line.
  for (const auto& line : log.lines) EXPECT_EQ(line.find("tok"), std::string::npos) << line;

  // The service dies here; its successor is started to resume.
  const ResumePoint left = *resume.point;
  // Destroying the hub without a shutdown plays the crash: the stored point stays as it was.
  hub.reset();
  relay.state = testing::FakeRelayLink::State::down;
  relay.take_sent();
  page.clear();
  HubSettings settings;
  settings.resume_previous = true;
  make(settings);
  Strings lines = take();
  ASSERT_GE(lines.size(), 4u);
  // The stored mode wins over the configured one, which is still Bluetooth in these settings.
  EXPECT_EQ(Json::parse(lines[0])["defaultMode"], "relay");
  EXPECT_EQ(lines[2], R"({"type":"connection_mode","mode":"relay"})");
  relay.accept();
  // The successor resumes with the stored id and token where a fresh hub would send
  // create_session.
  EXPECT_EQ(relay.take_sent(), Strings{R"({"type":"resume_session","sessionId":"s1","resumeToken":"tok"})"});
  // watchPaired tells the hub that the watch is still there, so the page hears "connected" without
  // a new pairing.
  relay.say(R"({"type":"session_resumed","sessionId":"s1","expiresAt":9,"watchPaired":true})");
  lines = take();
  EXPECT_EQ(lines.back(), R"({"type":"watch_status","status":"connected"})");
  for (const auto& line : lines) EXPECT_EQ(line.find("\"session\""), std::string::npos) << "no new pairing: " << line;
  relay.say(R"({"type":"command","sessionId":"s1","commandId":"c1","command":"NEXT_SLIDE","protocolVersion":2})");
  // A command sent under the old session id is accepted, which shows that the session really
  // carried over.
  EXPECT_EQ(requested(take()), Strings{"req-1"});

  hub->page_line(R"({"type":"shutdown"})");
  // An orderly end leaves nothing, so a later service cannot resume a session that was meant to be
  // over.
  EXPECT_EQ(resume.point, std::nullopt);

  // A service started afresh (not to resume) clears what an old one left, and starts as configured.
  resume.point = left;
  hub.reset();
  relay.state = testing::FakeRelayLink::State::down;
  page.clear();
  make();
  EXPECT_EQ(Json::parse(take()[0])["defaultMode"], "direct_bluetooth");
  // The old relay session is gone, and the new hub's own mode has taken its place.
  EXPECT_EQ(resume.point, (ResumePoint{Transport::direct_bluetooth, std::nullopt}));
}

}  // namespace
}  // namespace cuevane::hub
