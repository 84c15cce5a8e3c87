/*
 * Pins down both directions of the line protocol between the hub and its control page. Outgoing
 * messages are built by helper functions and compared as serialized text, while incoming lines go
 * through parse_page_line, which yields either a variant of request types or an error with a
 * readable text. The tables also fix the exact wording of refusals, the limit on nesting, and the
 * markers by which a failure text counts as the end of a presentation.
 */
#include "hub/src/page_messages.h"

#include <gtest/gtest.h>

namespace cuevane::hub {
namespace {

TEST(PageMessages, WrittenCompactWithTypeFirstAndMembersInPageOrder) {
  struct Case {
    Json message;
    const char* wire;
  };
  // An absent value takes two forms here: a missing connection mode is written as "stopped", while
  // a missing message leaves its member out entirely. The success flag turns into the words
  // "executed" and "failed".
  const Case cases[] = {
      {sidecar_ready_message("ws://127.0.0.1:8787", Transport::direct_bluetooth),
       R"({"type":"sidecar_ready","relayUrl":"ws://127.0.0.1:8787","defaultMode":"direct_bluetooth"})"},
      {connection_mode_message(std::nullopt), R"({"type":"connection_mode","mode":"stopped"})"},
      {connection_mode_message(Transport::relay), R"({"type":"connection_mode","mode":"relay"})"},
      {ble_status_message("unavailable", std::string("Bluetooth state unknown")),
       R"({"type":"ble_status","status":"unavailable","message":"Bluetooth state unknown"})"},
      {ble_status_message("advertising"), R"({"type":"ble_status","status":"advertising"})"},
      {input_status_message("ready", "b", "m"),
       R"({"type":"input_status","input":{"state":"ready","backend":"b","message":"m"}})"},
      {input_dispatch_requested_message("r1", "NEXT_SLIDE", Transport::direct_bluetooth),
       R"({"type":"input_dispatch_requested","requestId":"r1","command":"NEXT_SLIDE","transport":"direct_bluetooth"})"},
      // `message` is checked first by the page, so it comes first after `type`.
      {command_acknowledged_message(std::string("PRESENTATION_ENDED: x"), "a1", false, 1700000000123),
       R"({"type":"command_acknowledged","message":"PRESENTATION_ENDED: x","commandId":"a1","status":"failed","executedAt":1700000000123})"},
      {command_acknowledged_message(std::nullopt, "a1", true, 5),
       R"({"type":"command_acknowledged","commandId":"a1","status":"executed","executedAt":5})"},
      {error_message("say \"hi\"\n"), R"({"type":"error","message":"say \"hi\"\n"})"},
  };
  // Comparing the dumped text rather than parsed objects makes member order, spacing and escaping
  // part of the check. It also shows that 1700000000123, too large for 32 bits, survives
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(c.message.dump(), c.wire);
}

TEST(PageMessages, ParsesEveryPageRequest) {
  auto parse = [](const char* line) {
    auto r = parse_page_line(line);
    // EXPECT is used because an ASSERT does a bare return, which does not compile in a lambda that
    // returns a value. The error is read only when there is one.
    EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().text());
    return r;
  };
  EXPECT_FALSE(std::get<NewSessionRequest>(*parse(R"({"type":"new_session"})")).force);
  EXPECT_TRUE(std::get<NewSessionRequest>(*parse(R"({"type":"new_session","force":true})")).force);
  EXPECT_TRUE(std::holds_alternative<DisconnectRequest>(*parse(R"({"type":"disconnect"})")));
  EXPECT_TRUE(std::holds_alternative<StartDirectBluetoothRequest>(*parse(R"({"type":"start_direct_bluetooth"})")));
  EXPECT_TRUE(std::holds_alternative<RestartDirectBluetoothRequest>(*parse(R"({"type":"restart_direct_bluetooth"})")));
  // A member the request does not know is ignored, so a page may send more than the hub
  // understands.
  EXPECT_TRUE(std::holds_alternative<ShutdownRequest>(*parse(R"({"type":"shutdown","extra":1})")));
  EXPECT_TRUE(std::holds_alternative<ReportStatusRequest>(*parse(R"({"type":"report_status"})")));

  // The copy is needed because parse returns a temporary that is gone at the end of this
  // statement.
  auto failed = std::get<DispatchResult>(
      *parse(R"({"type":"input_dispatch_result","requestId":"r","status":"failed","message":"E: x"})"));
  EXPECT_EQ(failed.request_id, "r");
  EXPECT_FALSE(failed.executed);
  EXPECT_EQ(failed.message, "E: x");
  // An executed result carries no failure text onwards, even if the page sent one.
  auto executed = std::get<DispatchResult>(
      *parse(R"({"type":"input_dispatch_result","requestId":"r","status":"executed","message":"done"})"));
  EXPECT_TRUE(executed.executed);
  EXPECT_EQ(executed.message, std::nullopt);
}

TEST(PageMessages, RejectsBadLinesWithAClearText) {
  struct Case {
    const char* line;
    const char* error;
  };
  // The rows go from syntax to shape to single members. An unknown type is quoted back as JSON, so
  // 7 appears bare and "reboot" in quotes. Status words are case-sensitive, and a null message is
  // refused although a missing one would be accepted.
  const Case cases[] = {
      {"not json", "the line is not valid JSON."},
      {"{\"type\":\"disconnect\"", "the line is not valid JSON."},
      {"[1,2]", "expected a JSON object with a type field."},
      {"null", "expected a JSON object with a type field."},
      {R"({"kind":"disconnect"})", "expected a JSON object with a type field."},
      {R"({"type":7})", "unknown message type 7."},
      {R"({"type":"reboot"})", "unknown message type \"reboot\"."},
      {R"({"type":"new_session","force":"yes"})", "new_session.force must be a boolean when provided."},
      {R"({"type":"input_dispatch_result","status":"executed"})", "input_dispatch_result.requestId must be a string."},
      {R"({"type":"input_dispatch_result","requestId":1,"status":"executed"})",
       "input_dispatch_result.requestId must be a string."},
      {R"({"type":"input_dispatch_result","requestId":"r"})", "input_dispatch_result.status must be a string."},
      {R"({"type":"input_dispatch_result","requestId":"r","status":"Executed"})",
       "input_dispatch_result.status must be \"executed\" or \"failed\"."},
      {R"({"type":"input_dispatch_result","requestId":"r","status":"failed","message":null})",
       "input_dispatch_result.message must be a string when provided."},
  };
  for (const auto& c : cases) {
    auto r = parse_page_line(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().text(), std::string("Ignored a message from the control page: ") + c.error) << c.line;
  }
  // A huge unknown type name does not flood the error line.
  auto r = parse_page_line("{\"type\":\"" + std::string(5000, 'x') + "\"}");
  ASSERT_FALSE(r.has_value());
  // The bound covers the whole text: the fixed prefix takes 41 characters, which leaves at most
  // 158 for everything after it, the shortened name included.
  EXPECT_LT(r.error().text().size(), 200u);
}

TEST(PageMessages, DeeplyNestedLinesAreRefusedWithoutRecursion) {
  // The brackets balance, so this is well-formed JSON and depth is the only ground for refusing
  // it. A parser that called itself once per level could run out of stack at 200000 levels.
  const std::string deep = "{\"type\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {deep, "the line nests arrays or objects too deeply."},
      // Brackets inside strings are text, not nesting.
      {R"({"type":")" + std::string(100, '[') + R"("})", nullptr},
      {R"({"type":[[1]],"x":{"y":{}}})", "unknown message type [...]."},
      {R"({"type":{"a":1}})", "unknown message type {...}."},
  };
  for (const auto& c : cases) {
    auto result = parse_page_line(c.line);
    // The cut to 40 characters keeps a failure from printing about 400000 brackets.
    ASSERT_FALSE(result.has_value()) << c.line.substr(0, 40);
    // A null error asks only that the line is refused, without fixing the wording.
    if (c.error == nullptr) continue;
    EXPECT_EQ(result.error().text(), std::string("Ignored a message from the control page: ") + c.error);
  }
}

TEST(PageMessages, PresentationEndIsRecognisedAsThePageDoes) {
  struct Case {
    const char* text;
    bool ended;
  };
  // Two markers count, PRESENTATION_ENDED and PRESENTATION_TARGET_SLIDESHOW_ENDED, in upper or
  // lower case. The underscore matters, and a slide show that is not running has not thereby
  // ended.
  const Case cases[] = {
      {"PRESENTATION_TARGET_SLIDESHOW_ENDED: PowerPoint slide show ended.", true},
      {"presentation_ended", true},
      {"Error: the PRESENTATION_ENDED marker may stand anywhere", true},
      {"PRESENTATION_TARGET_SLIDESHOW_NOT_RUNNING: Start the slideshow.", false},
      {"PRESENTATION ENDED", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_presentation_ended(c.text), c.ended) << c.text;
}

}  // namespace
}  // namespace cuevane::hub
