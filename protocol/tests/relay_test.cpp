/*
 * Checks the JSON the relay exchanges with watches and desktops. Tables of good and bad bodies go
 * through the parsers for watch commands, acknowledgements and pairing codes; then the message
 * builders are compared with exact text and their output is given to parse_desktop_event. Fixing
 * the text on one side and reading it back on the other keeps the two ends in step. The tests
 * share no state.
 */
#include "protocol/relay.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

using nlohmann::json;

TEST(WatchCommandParsing, AcceptsTheFrameVocabularyPerProtocolVersion) {
  struct Case {
    json body;
    bool ok;
  };
  // The braces of name and value pairs become JSON objects, while json::array forces the last row
  // to be an array. The version must be the integer 1 or 2: the string "1", 1.5 and 3 are refused.
  const Case cases[] = {
      {{{"protocolVersion", 1}, {"commandId", "a1"}, {"command", "NEXT_SLIDE"}}, true},
      {{{"protocolVersion", 1}, {"commandId", "abcdefghijkl"}, {"command", "PREVIOUS_SLIDE"}}, true},
      {{{"protocolVersion", 2}, {"commandId", "7.2:x-9_Z"}, {"command", "START_PRESENTATION"}}, true},
      {{{"protocolVersion", 2}, {"commandId", "b"}, {"command", "TOGGLE_BLACK_SCREEN"}}, true},
      {{{"protocolVersion", 1}, {"commandId", "b"}, {"command", "START_PRESENTATION"}}, false},  // v2 only
      {{{"protocolVersion", 1}, {"commandId", "b"}, {"command", "TOGGLE_BLACK_SCREEN"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "b"}, {"command", "PING"}}, false},  // page only
      {{{"protocolVersion", 1}, {"commandId", "b"}, {"command", "next_slide"}}, false},
      {{{"protocolVersion", 3}, {"commandId", "b"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", "1"}, {"commandId", "b"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1.5}, {"commandId", "b"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "abcdefghijklm"}, {"command", "NEXT_SLIDE"}}, false},  // 13 bytes
      {{{"protocolVersion", 1}, {"commandId", ""}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "a b"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "a/b"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "\xC3\xA9"}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", 7}, {"command", "NEXT_SLIDE"}}, false},
      {{{"protocolVersion", 1}, {"commandId", "a1"}}, false},
      {json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    auto r = parse_watch_command(c.body);
    // Only success or failure is compared; the fields of a parsed command are checked once, after
    // the loop.
    EXPECT_EQ(r.has_value(), c.ok) << c.body.dump();
  }
  auto ok = parse_watch_command({{"protocolVersion", 2}, {"commandId", "x9"}, {"command", "END_PRESENTATION"}});
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->protocol_version, 2);
  EXPECT_EQ(ok->command_id, "x9");
  EXPECT_EQ(ok->command, "END_PRESENTATION");
}

TEST(AcknowledgementParsing, ChecksStatusCodeAndMessage) {
  struct Case {
    json msg;
    bool ok;
  };
  // A null errorCode counts as absent and passes, but one in lower case is refused, as is a
  // message of 513 characters. An unknown status fails even when it differs from a known one only
  // in case.
  const Case cases[] = {
      {{{"commandId", "a1"}, {"status", "executed"}}, true},
      {{{"commandId", "a1"}, {"status", "failed"}, {"errorCode", "PRESENTATION_ENDED"}, {"message", "x"}}, true},
      {{{"commandId", "a1"}, {"status", "failed"}, {"errorCode", nullptr}}, true},
      {{{"commandId", "a1"}, {"status", "Executed"}}, false},
      {{{"commandId", "a1"}, {"status", "done"}}, false},
      {{{"commandId", "a1"}, {"status", "failed"}, {"errorCode", "lower"}}, false},
      {{{"commandId", "a1"}, {"status", "failed"}, {"message", std::string(513, 'm')}}, false},
      {{{"commandId", "a1"}, {"status", "failed"}, {"message", 4}}, false},
      {{{"commandId", "bad id"}, {"status", "executed"}}, false},
      {{{"status", "executed"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_acknowledgement(c.msg).has_value(), c.ok) << c.msg.dump();
}

// Goes through the overload that takes a whole Acknowledgement. The same failure gives X for
// version 2 and D for version 1, and a code other than PRESENTATION_ENDED gives D.
TEST(AckResultCode, FollowsTheAcknowledgementFrameRules) {
  struct Case {
    int version;
    const char* status;
    std::optional<std::string> code;
    const char* result;
  };
  const Case cases[] = {
      {1, "executed", std::nullopt, "E"},       {2, "executed", "PRESENTATION_ENDED", "E"},
      {2, "failed", "PRESENTATION_ENDED", "X"}, {1, "failed", "PRESENTATION_ENDED", "D"},
      {2, "failed", std::nullopt, "D"},         {2, "failed", "OTHER", "D"},
  };
  for (const auto& c : cases) {
    Acknowledgement a{"a1", c.status, c.code, std::nullopt};
    EXPECT_EQ(ack_result_code(c.version, a), c.result) << c.version << " " << c.status;
  }
}

// The code is handled as text, so a leading zero survives: "012 345" comes out as "012345". A JSON
// number is refused even with six digits, and so are full-width digits, which are not the ASCII
// ones.
TEST(PairingCodeParsing, SixDigitsWithOptionalGroupingSpace) {
  EXPECT_EQ(*parse_pairing_code({{"pairingCode", "012345"}}), "012345");
  EXPECT_EQ(*parse_pairing_code({{"pairingCode", "012 345"}}), "012345");
  for (const json& bad :
       {json{{"pairingCode", "12345"}}, json{{"pairingCode", "1234567"}}, json{{"pairingCode", "12a456"}},
        json{{"pairingCode", 123456}}, json{{"code", "123456"}}, json{{"pairingCode", "１２３４５６"}}}) {
    EXPECT_FALSE(parse_pairing_code(bad)) << bad.dump();
  }
}

// The builders are compared as whole strings, so the order of members is part of the check.
// Optional fields that are not set are left out, not written as null: an executed acknowledgement
// has no errorCode or message.
TEST(DesktopMessages, BuildersPutTypeFirstAndRoundTrip) {
  EXPECT_EQ(make_create_session(), R"({"type":"create_session"})");
  EXPECT_EQ(make_resume_session("s1", "t1"), R"({"type":"resume_session","sessionId":"s1","resumeToken":"t1"})");
  EXPECT_EQ(make_ack({"a1", "failed", "PRESENTATION_ENDED", "Ended."}),
            R"({"type":"ack","commandId":"a1","status":"failed","errorCode":"PRESENTATION_ENDED","message":"Ended."})");
  EXPECT_EQ(make_ack({"a1", "executed", std::nullopt, std::nullopt}),
            R"({"type":"ack","commandId":"a1","status":"executed"})");

  // One event structure serves the different messages: "sessionId" lands in its session part, the
  // command members in its command part, and "receivedAt" in at.
  auto e = parse_desktop_event(
      R"({"type":"command","sessionId":"s","commandId":"c1","command":"NEXT_SLIDE","protocolVersion":2,"receivedAt":5})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "command");
  EXPECT_EQ(e->session.session_id, "s");
  EXPECT_EQ(e->command.command_id, "c1");
  EXPECT_EQ(e->command.protocol_version, 2);
  EXPECT_EQ(e->at, 5);
  // An array has no members to read, and an object without "type" cannot be told apart from other
  // messages, so both are refused.
  EXPECT_FALSE(parse_desktop_event("[1]"));
  EXPECT_FALSE(parse_desktop_event(R"({"sessionId":"s"})"));
}

TEST(DesktopMessages, RelayBuildersWriteTheDocumentedShapesAndTheDesktopReadsThemBack) {
  // Holds a resume token so the table can show that session_created tells it and session_resumed
  // does not, although both are built from this same session.
  SessionInfo fresh{"s1", "t1", "482913", 300, 900, false, ""};
  // Keeps its pairing code on purpose: the expected text lacks it, so it is watch_paired that must
  // suppress the code, not an empty field.
  SessionInfo paired{"s1", "", "482913", 300, 900, true, "https://relay.example/cv"};
  // A code a watch claimed on another node whose pairing never came: spent, yet no watch paired.
  SessionInfo spent{"s1", "", "", 300, 900, false, ""};
  // Empty strings stand for absent members: a session without a public URL gets no "publicUrl",
  // and an error with an empty request type but the command id c9 gets only "commandId".
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {make_session_created(fresh),
       R"({"type":"session_created","sessionId":"s1","resumeToken":"t1","pairingCode":"482913","pairingCodeExpiresAt":300,"expiresAt":900})"},
      {make_session_resumed(fresh),
       R"({"type":"session_resumed","sessionId":"s1","pairingCode":"482913","pairingCodeExpiresAt":300,"expiresAt":900,"watchPaired":false})"},
      // Once a watch paired the code is spent and is not told again.
      {make_session_resumed(paired),
       R"({"type":"session_resumed","sessionId":"s1","expiresAt":900,"watchPaired":true,"publicUrl":"https://relay.example/cv"})"},
      {make_session_resumed(spent),
       R"({"type":"session_resumed","sessionId":"s1","expiresAt":900,"watchPaired":false})"},
      {make_watch_paired("s1", 42), R"({"type":"watch_paired","sessionId":"s1","pairedAt":42})"},
      {make_command("s1", {2, "c1", "NEXT_SLIDE"}, 7),
       R"({"type":"command","sessionId":"s1","commandId":"c1","command":"NEXT_SLIDE","protocolVersion":2,"receivedAt":7})"},
      {make_session_ended("s1", end_reason::kWatchLeft),
       R"({"type":"session_ended","sessionId":"s1","reason":"watch_left"})"},
      {make_error(error_code::kCapacity, "Full."), R"({"type":"error","code":"capacity","message":"Full."})"},
      {make_error(error_code::kUnknownCommand, "No.", "", "c9"),
       R"({"type":"error","code":"unknown_command","message":"No.","commandId":"c9"})"},
      {make_error(error_code::kRelayUnavailable, "Later.", desktop_msg::kResumeSession),
       R"({"type":"error","code":"relay_unavailable","message":"Later.","requestType":"resume_session"})"},
      {make_pong(), R"({"type":"pong"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    // Every shape written above must also be accepted by the desktop's parser, so a builder change
    // that the parser cannot read fails here.
    EXPECT_TRUE(parse_desktop_event(c.text)) << c.text;
  }

  auto resumed = parse_desktop_event(make_session_resumed(paired));
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->session.watch_paired);
  EXPECT_EQ(resumed->session.public_url, paired.public_url);
  // The code was left out of the text, so the parsed session holds an empty one and not the 482913
  // it was built from.
  EXPECT_TRUE(resumed->session.pairing_code.empty());
  auto command = parse_desktop_event(make_command("s1", {1, "c2", "END_PRESENTATION"}, 8));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->command.protocol_version, 1);
  EXPECT_EQ(command->command.command, "END_PRESENTATION");
  // The time given to make_command comes back in at, the field the other events use too.
  EXPECT_EQ(command->at, 8);
  // A message text is JSON-escaped, never able to add members.
  auto error = parse_desktop_event(make_error(error_code::kInvalidMessage, R"(a","code":"x)"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "invalid_message");
  EXPECT_EQ(error->message, R"(a","code":"x)");
}

}  // namespace
}  // namespace cuevane::relay
