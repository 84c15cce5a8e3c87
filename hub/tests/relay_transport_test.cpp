/*
 * Drives RelayTransport through whole conversations with a relay, using a fake link, a
 * hand-advanced clock and a recording listener in place of network, time and page. A test plays
 * the relay through accept, say and drop, then takes what the hub sent on the link and what it
 * told the page. Both kinds of record are emptied when taken, so each check covers what happened
 * since the previous one. Time moves only through advance, which lets the tests probe a delay one
 * millisecond before and exactly at its end.
 */
#include "hub/src/relay_transport.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "protocol/error_codes.h"

namespace cuevane::hub {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using State = testing::FakeRelayLink::State;

// The pairing code expires long before the session does. The resume token and the code are
// distinctive strings, so a search of the log for either cannot match by chance.
constexpr const char* kCreated =
    R"({"type":"session_created","sessionId":"s1","resumeToken":"RESUME-SECRET","pairingCode":"482913","pairingCodeExpiresAt":1700000300000,"expiresAt":1700043200000})";
constexpr const char* kPaired = R"({"type":"watch_paired","sessionId":"s1","pairedAt":1})";

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. An id such as "bad id!" is still valid JSON and reaches the hub's own check.
std::string command_event(const char* session, const char* id, const char* command = "NEXT_SLIDE") {
  return std::string(R"({"type":"command","sessionId":")") + session + R"(","commandId":")" + id + R"(","command":")" +
         command + R"(","protocolVersion":2,"receivedAt":1})";
}

// The lines with each session's phone remote left out (the tests of that are below).
Strings without_phone_remote(Strings lines) {
  for (auto& line : lines) {
    auto j = Json::parse(line);
    // Only a line that lost the member is written out again; the others keep their exact bytes for
    // the comparison.
    if (j.erase("phoneRemote") == 1) line = j.dump();
  }
  return lines;
}

// The one session line among `lines`.
Json session_of(const Strings& lines) {
  for (const auto& line : lines) {
    auto j = Json::parse(line);
    if (j["type"] == "session") return j;
  }
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty object lets the caller go on.
  ADD_FAILURE() << "no session line";
  return Json::object();
}

struct RelayFixture : ::testing::Test {
  testing::ManualLoop loop;
  testing::FakeRelayLink link;
  testing::RecordingLog log;
  testing::RecordingListener listener;
  // This stays the last member because it is built from the others: members are constructed in
  // order and destroyed in reverse, so the transport goes before the loop and link it uses.
  RelayTransport relay{listener, loop, link, log, "ws://127.0.0.1:8787"};

  Strings take() { return std::exchange(listener.messages, {}); }
  // Connected, with session s1 and (optionally) a paired watch; everything so far taken.
  void paired_session(bool paired = true) {
    // This also works on a transport that was stopped before, which the stop test relies on for
    // its second round.
    relay.start();
    link.accept();
    link.say(kCreated);
    if (paired) link.say(kPaired);
    take();
    link.take_sent();
  }
  void ack(const WatchCommand& c, bool executed, std::optional<std::string> code = std::nullopt) {
    relay.acknowledge(c, CommandOutcome{executed, std::move(code)});
  }
};

TEST(DesktopEndpoint, AddsTheDesktopPathOnlyWhenTheAddressHasNone) {
  // A lone slash counts as no path and gets /v1/desktop, while a path of its own is kept as it is.
  const std::pair<const char*, const char*> good[] = {
      {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787/v1/desktop"},
      {"wss://relay.example/", "wss://relay.example/v1/desktop"},
      {"wss://relay.example/custom/desktop", "wss://relay.example/custom/desktop"},
  };
  for (const auto& [url, endpoint] : good) EXPECT_EQ(desktop_endpoint(url).value(), endpoint) << url;
  // Besides a wrong or missing scheme, an empty host is refused, as are a space or a line break
  // within the address.
  for (const char* bad : {"http://relay.example", "relay.example:8787", "ws://", "ws:///v1/desktop", "",
                          "ws://bad host:1", "ws://relay.example/\n"}) {
    auto refused = desktop_endpoint(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, protocol::kRelayUrlInvalid) << bad;
  }
  // What the page is told, code first.
  EXPECT_EQ(desktop_endpoint("http://relay.example").error().text(),
            "RELAY_URL_INVALID: The relay address must start with ws:// or wss://.");
}

TEST_F(RelayFixture, ASessionFromConnectToCommandAndAcknowledgement) {
  relay.start();
  EXPECT_EQ(take(), Strings{R"({"type":"relay_status","status":"connecting"})"});
  link.accept();
  // The request for a session goes out once the link is open, not when the connection is first
  // attempted.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"create_session"})"});
  link.say(kCreated);
  link.say(kPaired);
  link.say(command_event("s1", "a1"));
  EXPECT_EQ(
      without_phone_remote(take()),
      (Strings{
          R"({"type":"relay_status","status":"connected"})",
          R"({"type":"session","sessionId":"s1","pairingCode":"482913","expiresAt":1700043200000,"pairingCodeExpiresAt":1700000300000})",
          R"({"type":"watch_status","status":"waiting_for_pairing"})",
          R"({"type":"watch_status","status":"connected"})",
          R"({"type":"watch_status","status":"command_received"})",
      }));
  ASSERT_EQ(listener.commands.size(), 1u);
  // A reference into the vector holds only while no further command is recorded, which is so for
  // the rest of this test.
  const WatchCommand& c = listener.commands[0].second;
  EXPECT_EQ(listener.commands[0].first, Transport::relay);
  EXPECT_EQ((std::tuple{c.command_id, c.protocol_version, c.command}), (std::tuple{"a1", 2, "NEXT_SLIDE"}));

  relay.acknowledge(c, {false, "PRESENTATION_ENDED", "PowerPoint slide show ended."});
  ack(c, true);  // a second answer to the same command goes nowhere
  EXPECT_EQ(
      link.take_sent(),
      Strings{
          R"({"type":"ack","commandId":"a1","status":"failed","errorCode":"PRESENTATION_ENDED","message":"PowerPoint slide show ended."})"});
  EXPECT_EQ(take(), Strings{R"({"type":"watch_status","status":"command_acknowledged"})"});
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.find("482913"), std::string::npos) << line;
    EXPECT_EQ(line.find("RESUME-SECRET"), std::string::npos) << line;
  }
}

TEST_F(RelayFixture, EachPairingCodeComesWithThePhoneRemotesAddressAndQrCode) {
  relay.start();
  link.accept();
  link.say(kCreated);  // the relay names no public address: the one the hub reaches it by
  auto session = session_of(take());
  ASSERT_TRUE(session.contains("phoneRemote")) << session.dump();
  const auto& remote = session["phoneRemote"];
  EXPECT_EQ(remote["url"], "http://127.0.0.1:8787/remote");
  EXPECT_EQ(remote["loopbackOnly"], true);
  const int size = remote["qrSize"];
  // The modules come as one flat string with one character for each cell of the square.
  EXPECT_EQ(remote["qrModules"].get<std::string>().size(), static_cast<std::size_t>(size * size));
  const auto first_code = remote["qrModules"];

  // A new code, from a relay that names its public address: a new QR code of that address.
  relay.new_session(true);
  // The relay ends s1 before it announces s2, the order in which a forced replacement is played
  // throughout these tests.
  link.say(R"({"type":"session_ended","sessionId":"s1","reason":"replaced"})");
  link.say(R"({"type":"session_created","sessionId":"s2","resumeToken":"t2","pairingCode":"007215",)"
           R"("pairingCodeExpiresAt":2,"expiresAt":3,"publicUrl":"https://relay.example.org"})");
  auto next = session_of(take())["phoneRemote"];
  EXPECT_EQ(next["url"], "https://relay.example.org/remote");
  EXPECT_EQ(next["loopbackOnly"], false);
  EXPECT_NE(next["qrModules"], first_code);
  // The pairing code travels in the QR code only, never in the address the page writes out.
  EXPECT_EQ(next["url"].get<std::string>().find("007215"), std::string::npos);
}

TEST_F(RelayFixture, ALongFailureTextIsCutAtACharacterBoundaryWithinTheRelaysLimit) {
  paired_session();
  // The repeated pair is 5 bytes long, and 102 pairs make 510. With no prefix, the two-byte
  // character ends exactly at 512. With prefix 1 it would span bytes 511 and 512, so the cut falls
  // back to 511. With prefix 2, the 102 pairs end at 512.
  for (std::size_t prefix : {0u, 1u, 2u}) {
    // Each round needs a new id, since a command id seen before in the session is not delivered
    // again.
    const std::string id = "L" + std::to_string(prefix);
    link.say(command_event("s1", id.c_str()));
    std::string text(prefix, 'x');
    while (text.size() < 600) text += "\u00e9\u20ac";  // two- and three-byte characters
    relay.acknowledge(listener.commands.back().second, {false, std::nullopt, text});
    auto sent = Json::parse(link.take_sent().at(0));
    const std::string message = sent["message"];
    EXPECT_LE(message.size(), 512u);
    EXPECT_GE(message.size(), 510u);
    EXPECT_EQ(text.compare(0, message.size(), message), 0);
    // UTF-8 continuation bytes have 10 as their top two bits. If the first byte left out were one,
    // the cut would have split a character. The text has at least 600 bytes, so this index exists.
    EXPECT_NE(static_cast<unsigned char>(text[message.size()]) & 0xC0, 0x80);  // a whole character
  }
}

TEST_F(RelayFixture, MessagesForOtherSessionsAndMalformedCommandsNeverReachThePage) {
  paired_session();
  // Events for another session are dropped without an answer. The two bad commands for s1 are
  // answered as failed by the hub itself, so the relay is not left waiting, and a line that is not
  // JSON gets no reply.
  link.say(command_event("other", "x1"));
  link.say(R"({"type":"session_ended","sessionId":"other","reason":"watch_left"})");
  link.say(command_event("s1", "bad id!"));
  link.say(command_event("s1", "b1", "REBOOT"));
  link.say("not json");
  EXPECT_TRUE(listener.commands.empty());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(link.take_sent(), (Strings{R"({"type":"ack","commandId":"bad id!","status":"failed"})",
                                       R"({"type":"ack","commandId":"b1","status":"failed"})"}));
}

TEST_F(RelayFixture, ADropReconnectsWithAGrowingDelayAndResumesTheSession) {
  paired_session();
  link.drop();
  EXPECT_EQ(take(), Strings{R"({"type":"relay_status","status":"reconnecting"})"});
  // The link records one address per attempt, so the size of urls counts connections. The first
  // retry comes after exactly 500 ms, the second after 1000 ms.
  loop.advance(499ms);
  EXPECT_EQ(link.urls.size(), 1u);
  loop.advance(1ms);
  EXPECT_EQ(link.urls.size(), 2u);
  // Failing again while already reconnecting tells the page nothing new, so the next take finds no
  // second "reconnecting" line.
  link.drop("connection refused");
  loop.advance(999ms);
  EXPECT_EQ(link.urls.size(), 2u);
  loop.advance(1ms);
  EXPECT_EQ(link.urls.size(), 3u);
  link.accept();
  // The session outlived the drop, so its id and token are offered instead of asking for a new
  // one.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"resume_session","sessionId":"s1","resumeToken":"RESUME-SECRET"})"});
  link.say(R"({"type":"session_resumed","sessionId":"s1","expiresAt":1700043200000,"watchPaired":true})");
  EXPECT_EQ(take(), (Strings{R"({"type":"relay_status","status":"connected"})",
                             R"({"type":"watch_status","status":"connected"})"}));
  // A healthy link starts the delays over.
  link.drop();
  loop.advance(500ms);
  EXPECT_EQ(link.urls.size(), 4u);
}

TEST_F(RelayFixture, CommandsSentAgainAfterAResumeNeverRunTwiceAndLateAnswersStillArrive) {
  paired_session();
  link.say(command_event("s1", "a1"));
  link.say(command_event("s1", "b1"));
  ASSERT_EQ(listener.commands.size(), 2u);
  link.drop();
  // The answer cannot be sent now, so it must be remembered under its command id until the relay
  // repeats the command.
  ack(listener.commands[0].second, true);  // answered while the link is down
  loop.advance(500ms);
  link.accept();
  link.say(R"({"type":"session_resumed","sessionId":"s1","expiresAt":1,"watchPaired":true})");
  // Discards the resume request, so that the next check sees acknowledgements alone.
  link.take_sent();
  link.say(command_event("s1", "a1"));  // the relay sends both again
  link.say(command_event("s1", "b1"));
  EXPECT_EQ(listener.commands.size(), 2u);
  // The repeated a1 is answered from the remembered outcome. The repeated b1 is still being
  // carried out, so it is neither run again nor answered until its own outcome arrives below.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"ack","commandId":"a1","status":"executed"})"});
  ack(listener.commands[1].second, true);
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"ack","commandId":"b1","status":"executed"})"});
}

TEST_F(RelayFixture, RepeatedFailuresAreReportedOnceWithAReasonWhileRetriesGoOn) {
  relay.start();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(link.state, State::opening);
    link.drop("Could not connect: Connection refused");
    // Fifteen seconds is the longest delay, so one advance is enough to start the next attempt
    // whatever the current delay is.
    loop.advance(15s);
  }
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"relay_status","status":"connecting"})", R"({"type":"relay_status","status":"reconnecting"})",
          R"({"type":"relay_status","status":"failed"})",
          R"({"type":"error","message":"RELAY_UNREACHABLE: Cannot reach the relay at ws://127.0.0.1:8787: Could not connect: Connection refused"})"}));
  EXPECT_EQ(log.lines.size(), 7u);  // six attempts and the failure; later retries stay quiet
  // The delay stops growing at its cap.
  link.drop("refused");
  // Eight failures have gone by, yet the wait is still 15 s and no longer.
  loop.advance(14999ms);
  EXPECT_EQ(link.state, State::down);
  loop.advance(1ms);
  EXPECT_EQ(link.state, State::opening);
  link.accept();
  EXPECT_EQ(take(), Strings{R"({"type":"relay_status","status":"connected"})"});
  // No session was ever created, so there is nothing to resume and a new one is requested.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"create_session"})"});
}

// A relay node that cannot reach its shared store answers relay_unavailable and keeps the
// connection: the page hears the reason, and the hub asks again with a growing pause.
TEST_F(RelayFixture, ARelayWithoutItsStoreIsReportedAndAskedAgainOnTheSameConnection) {
  constexpr const char* kUnavailable =
      R"({"type":"error","code":"relay_unavailable","message":"later","requestType":"%s"})";
  auto unavailable = [&](const char* request) {
    // The filled-in text stays under 100 characters for the request names used here, so snprintf
    // does not cut it.
    char text[160];
    std::snprintf(text, sizeof text, kUnavailable, request);
    link.say(text);
  };
  relay.start();
  link.accept();
  take();
  link.take_sent();
  unavailable("create_session");
  EXPECT_EQ(
      take(),
      (Strings{
          R"({"type":"relay_status","status":"failed"})",
          R"({"type":"error","message":"RELAY_UNAVAILABLE: The relay cannot reach its session store right now. Trying again."})"}));
  // The pause between requests grows as it does between connections, 500 ms and then 1000 ms, but
  // here the link stays open and only the request is repeated.
  loop.advance(499ms);
  EXPECT_TRUE(link.take_sent().empty());
  loop.advance(1ms);
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"create_session"})"});
  unavailable("create_session");
  loop.advance(999ms);
  EXPECT_TRUE(link.take_sent().empty());
  loop.advance(1ms);
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"create_session"})"});
  take();
  link.say(kCreated);
  // The earlier "failed" status has to be withdrawn before the new session is shown, so
  // "connected" comes first.
  EXPECT_EQ(take().front(), R"({"type":"relay_status","status":"connected"})");
  EXPECT_EQ(link.state, State::open);
  // After a drop, a refused resume is asked again, not replaced by a new session.
  link.drop();
  // The full 15 s covers any delay the retries may have reached by now.
  loop.advance(15s);
  link.accept();
  link.take_sent();
  unavailable("resume_session");
  loop.advance(15s);
  // Exactly one resume request goes out: the repeat waits for an answer before another is due.
  // Keeping s1 matters because a new session would need a new pairing.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"resume_session","sessionId":"s1","resumeToken":"RESUME-SECRET"})"});
}

TEST_F(RelayFixture, AskingAgainDuringTheBackOffConnectsAtOnce) {
  relay.start();
  link.drop();
  link.take_sent();
  take();
  relay.new_session(false);
  EXPECT_EQ(link.state, State::opening);
  EXPECT_EQ(take(), Strings{R"({"type":"relay_status","status":"connecting"})"});
  // The waiting retry must be cancelled, or it would fire later and start a second connection
  // beside this one.
  EXPECT_EQ(loop.pending(), 0u);
}

TEST_F(RelayFixture, OnlyForceCutsOffAPairedWatch) {
  paired_session();
  link.say(command_event("s1", "a1"));
  take();
  relay.new_session(false);
  // Without force, a paired watch is kept: the relay is asked nothing, and the page is told the
  // present state again, including the pairing code it already had.
  EXPECT_TRUE(link.take_sent().empty());
  EXPECT_EQ(
      without_phone_remote(take()),
      (Strings{
          R"({"type":"relay_status","status":"connected"})",
          R"({"type":"session","sessionId":"s1","pairingCode":"482913","expiresAt":1700043200000,"pairingCodeExpiresAt":1700000300000})",
          R"({"type":"watch_status","status":"connected"})"}));
  relay.new_session(true);
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"create_session"})"});
  link.say(R"({"type":"session_ended","sessionId":"s1","reason":"replaced"})");
  link.say(
      R"({"type":"session_created","sessionId":"s2","resumeToken":"t2","pairingCode":"007215","pairingCodeExpiresAt":2,"expiresAt":3})");
  // A replaced session produces no session_cleared line; the page goes straight from s1 to s2.
  EXPECT_EQ(
      without_phone_remote(take()),
      (Strings{R"({"type":"session","sessionId":"s2","pairingCode":"007215","expiresAt":3,"pairingCodeExpiresAt":2})",
               R"({"type":"watch_status","status":"waiting_for_pairing"})"}));
  ack(listener.commands[0].second, true);  // the old session's command: nobody to tell
  EXPECT_TRUE(link.take_sent().empty());
}

TEST_F(RelayFixture, HowTheSessionEndedDecidesWhetherANewOneFollowsAReconnect) {
  struct Case {
    const char* how;
    bool new_session_after_reconnect;
  };
  // A watch that left ended the session on purpose, so the hub does not open another by itself. A
  // relay shutdown or a lost session was nobody's choice, so a new session follows.
  for (const Case& c : {Case{"watch_left", false}, Case{"relay_shutdown", true}, Case{"not_found", true}}) {
    testing::FakeRelayLink l;
    testing::RecordingListener events;
    // Each case gets its own link, listener and transport so that no session carries over, while
    // the loop and the log are shared. The transport is declared last and so is destroyed before
    // the other two.
    RelayTransport r{events, loop, l, log, "ws://127.0.0.1:8787"};
    r.start();
    l.accept();
    l.say(kCreated);
    l.take_sent();
    if (std::string(c.how) == "not_found") {
      l.drop();
      loop.advance(500ms);
      l.accept();
      // Here the reconnect sends a resume request first, and its refusal is what ends the session.
      l.say(
          R"({"type":"error","code":"session_not_found","message":"No such session.","requestType":"resume_session"})");
    } else {
      l.say(std::string(R"({"type":"session_ended","sessionId":"s1","reason":")") + c.how + "\"}");
      l.drop();
      loop.advance(500ms);
      l.accept();
    }
    EXPECT_EQ(std::count(events.messages.begin(), events.messages.end(), R"({"type":"session_cleared"})"), 1) << c.how;
    const Strings sent = l.take_sent();
    // Only the last request counts, because the not_found case has sent resume_session before it
    // on the same link.
    EXPECT_EQ(!sent.empty() && sent.back() == R"({"type":"create_session"})", c.new_session_after_reconnect) << c.how;
  }
}

TEST_F(RelayFixture, StopEndsTheSessionThenWaitsBoundedForTheClose) {
  paired_session();
  relay.stop();
  // The relay is told and the page sees everything stopped at once, but the stopped callback waits
  // until the link is really closed.
  EXPECT_EQ(link.take_sent(), Strings{R"({"type":"end_session"})"});
  EXPECT_EQ(take(), (Strings{R"({"type":"session_cleared"})", R"({"type":"watch_status","status":"disconnected"})",
                             R"({"type":"relay_status","status":"stopped"})"}));
  EXPECT_EQ(link.state, State::closing);
  EXPECT_TRUE(listener.stopped.empty());
  // The link going down completes the close, and only then is the transport reported as stopped.
  link.drop();
  EXPECT_EQ(listener.stopped, std::vector<Transport>{Transport::relay});

  // A relay that never finishes the close is dropped after the bound.
  paired_session();
  relay.stop();
  // The wait for the close is limited to 1000 ms. At that point the hub brings the link down
  // itself and reports, so an unresponsive relay cannot hold up a stop.
  loop.advance(999ms);
  EXPECT_EQ(listener.stopped.size(), 1u);
  loop.advance(1ms);
  EXPECT_EQ(listener.stopped.size(), 2u);
  EXPECT_EQ(link.state, State::down);
  // Stopping while stopped still reports, at once.
  relay.stop();
  EXPECT_EQ(listener.stopped.size(), 3u);
}

}  // namespace
}  // namespace cuevane::hub
