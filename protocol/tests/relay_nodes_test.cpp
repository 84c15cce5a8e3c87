/*
 * Checks the messages relay nodes send one another, in both formats, and the envelope that carries
 * them. Recorded format 1 texts are parsed and written back to show that the old layout survives
 * unchanged; format 2 messages are built from fields, compared with exact text and parsed again.
 * Malformed messages and envelopes must be refused, not read in part. The recorded array is shared
 * by two tests and read by index, so its order matters.
 */
#include "protocol/relay_nodes.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

// Messages as nodes of the previous release published them (recorded from two such nodes: a
// pairing, three commands executed, failed and timed out, a wrong token, a take-over, a leave;
// the "moved" reply as its code wrote it).
const char* const kRecordedFormat1[] = {
    R"({"from":"0gUoK9x18xnM","op":"pair","req":1,"sid":"flpHyuES1p8ZBEickIXIIQ","type":"request","wh":"MpxUOZz_KmGsG_zuIGMA5Qk0tnHMIUtOy8lC3dFWOYc"})",
    R"({"exp":1797461898978,"from":"tXDt4wUaX-4l","kind":0,"req":1,"type":"reply"})",
    R"({"cmd":{"command":"NEXT_SLIDE","commandId":"r1","protocolVersion":2},"from":"0gUoK9x18xnM","op":"submit","req":2,"sid":"flpHyuES1p8ZBEickIXIIQ","type":"request","wh":"MpxUOZz_KmGsG_zuIGMA5Qk0tnHMIUtOy8lC3dFWOYc"})",
    R"({"ack":{"commandId":"r1","status":"executed"},"from":"tXDt4wUaX-4l","kind":0,"req":2,"type":"reply"})",
    R"({"ack":{"commandId":"r2","errorCode":"PRESENTATION_ENDED","message":"The presentation has ended.","status":"failed"},"from":"tXDt4wUaX-4l","kind":0,"req":3,"type":"reply"})",
    R"({"cmd":{"command":"PREVIOUS_SLIDE","commandId":"r3","protocolVersion":1},"from":"0gUoK9x18xnM","op":"submit","req":4,"sid":"flpHyuES1p8ZBEickIXIIQ","type":"request","wh":"MpxUOZz_KmGsG_zuIGMA5Qk0tnHMIUtOy8lC3dFWOYc"})",
    R"({"from":"tXDt4wUaX-4l","kind":1,"req":4,"type":"reply"})",
    R"({"from":"tXDt4wUaX-4l","kind":5,"req":5,"type":"reply"})",
    R"({"from":"tXDt4wUaX-4l","moved":true,"req":6,"type":"reply"})",
    R"({"node":"0gUoK9x18xnM","sid":"flpHyuES1p8ZBEickIXIIQ","type":"release"})",
    R"({"from":"tXDt4wUaX-4l","op":"leave","req":1,"sid":"flpHyuES1p8ZBEickIXIIQ","type":"request","wh":"MpxUOZz_KmGsG_zuIGMA5Qk0tnHMIUtOy8lC3dFWOYc"})",
};

// The byte comparison works because a parsed message remembers its format and node_message_text
// writes in that format. If the format were lost on the way, an old node would be answered in the
// new layout.
TEST(NodeMessages, ReadsThePreviousReleasesMessagesAndWritesThemBackByteForByte) {
  for (const char* text : kRecordedFormat1) {
    auto m = parse_node_message(text);
    ASSERT_TRUE(m) << text << ": " << m.error();
    EXPECT_EQ(m->format, 1);
    // Format 1 has no recipient and no deadline, so the fields must stay empty and zero for code
    // that reads them.
    EXPECT_TRUE(m->to.empty());
    EXPECT_EQ(m->deadline, 0);
    // A node of this release answers such a node in its own words.
    EXPECT_EQ(node_message_text(*m), text);
  }
  // The entries are picked by position from here on: 5 is the submit of PREVIOUS_SLIDE, 4 the
  // failed acknowledgement. Inserting a recording in the middle would shift them.
  auto submit = parse_node_message(kRecordedFormat1[5]);
  EXPECT_EQ(submit->type, NodeMessage::Type::request);
  EXPECT_EQ(submit->operation, NodeOperation::submit);
  EXPECT_EQ(submit->serial, 4u);
  EXPECT_EQ(submit->from, "0gUoK9x18xnM");
  EXPECT_EQ(submit->session_id, "flpHyuES1p8ZBEickIXIIQ");
  EXPECT_EQ(submit->watch_hash, "MpxUOZz_KmGsG_zuIGMA5Qk0tnHMIUtOy8lC3dFWOYc");
  ASSERT_TRUE(submit->command);
  EXPECT_EQ(submit->command->command, "PREVIOUS_SLIDE");
  EXPECT_EQ(submit->command->protocol_version, 1);
  auto failed = parse_node_message(kRecordedFormat1[4]);
  EXPECT_EQ(failed->type, NodeMessage::Type::reply);
  // The one "req" member of format 1 fills different fields by type: serial for a request, as with
  // 4 above, and in_reply_to for a reply, here 3.
  EXPECT_EQ(failed->in_reply_to, 3u);
  EXPECT_EQ(failed->outcome, NodeOutcome::acknowledged);
  ASSERT_TRUE(failed->ack);
  EXPECT_EQ(failed->ack->error_code, "PRESENTATION_ENDED");
  // Format 1 gives the outcome as a number in "kind": 0 reads as acknowledged, 1 as timeout and 5
  // as invalid_token. Changing what these numbers map to would misread older nodes.
  EXPECT_EQ(parse_node_message(kRecordedFormat1[6])->outcome, NodeOutcome::timeout);
  EXPECT_EQ(parse_node_message(kRecordedFormat1[7])->outcome, NodeOutcome::invalid_token);
  EXPECT_TRUE(parse_node_message(kRecordedFormat1[8])->moved);
  // A format 1 release names its node in "node" instead of "from"; both end up in the same field.
  auto release = parse_node_message(kRecordedFormat1[9]);
  EXPECT_EQ(release->type, NodeMessage::Type::release);
  EXPECT_EQ(release->from, "0gUoK9x18xnM");  // the node that holds the session now
}

TEST(NodeMessages, FormatTwoNamesEveryMemberAndOutcomeInWords) {
  // The type and format are not set here, so the expected text also fixes their defaults: request
  // and 2.
  NodeMessage request;
  request.serial = 17;
  request.from = "nodeA";
  request.to = "nodeB";
  request.deadline = 1765800060000;
  request.session_id = "sid";
  request.operation = NodeOperation::submit;
  request.watch_hash = "hash";
  request.command = WatchCommand{2, "c1", "NEXT_SLIDE"};
  // The comparison is on the whole text, so the order of members counts, as does leaving out those
  // that belong to another type, such as "inReplyTo" in a request.
  EXPECT_EQ(node_message_text(request),
            R"({"format":2,"serial":17,"from":"nodeA","to":"nodeB","deadline":1765800060000,"type":"request",)"
            R"("sessionId":"sid","operation":"submit","watchHash":"hash",)"
            R"("command":{"commandId":"c1","command":"NEXT_SLIDE","protocolVersion":2}})");

  NodeMessage reply;
  reply.type = NodeMessage::Type::reply;
  reply.serial = 3;
  reply.from = "nodeB";
  reply.to = "nodeA";
  reply.deadline = 1765800060000;
  reply.in_reply_to = 17;
  reply.outcome = NodeOutcome::too_many_pending;
  EXPECT_EQ(node_message_text(reply),
            R"({"format":2,"serial":3,"from":"nodeB","to":"nodeA","deadline":1765800060000,"type":"reply",)"
            R"("inReplyTo":17,"outcome":"too_many_pending"})");

  // Every outcome, "moved" and an acknowledgement survive the trip.
  for (int i = 0; i <= static_cast<int>(NodeOutcome::unavailable); ++i) {
    // Walks the enumerators by number, which relies on them being contiguous from 0 and on
    // unavailable staying last. An outcome added after it would not be tried.
    reply.outcome = static_cast<NodeOutcome>(i);
    auto back = parse_node_message(node_message_text(reply));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->outcome, reply.outcome);
    // Also turns the outcome into its word and back directly, so two outcomes sharing one word
    // would fail.
    EXPECT_EQ(outcome_from_word(outcome_word(reply.outcome)), reply.outcome);
  }
  reply.moved = true;
  EXPECT_TRUE(parse_node_message(node_message_text(reply))->moved);
  // Cleared so that the next message carries the acknowledgement alone.
  reply.moved = false;
  reply.outcome = NodeOutcome::acknowledged;
  reply.ack = Acknowledgement{"c1", "failed", "PRESENTATION_ENDED", "ended"};
  auto back = parse_node_message(node_message_text(reply));
  // Checks both the parse and the optional inside it before the lines below dereference them.
  ASSERT_TRUE(back && back->ack);
  EXPECT_EQ(back->ack->message, "ended");
  EXPECT_EQ(back->format, 2);
  EXPECT_EQ(back->deadline, 1765800060000);
}

// Covers a newer format, missing members, wrong JSON types, unknown words and text that is no JSON
// object. A submit without its command is refused although the operation itself is known, and an
// outcome number that format 1 lacks, 7, is refused instead of being cast. Only the refusal is
// checked, not the error text.
TEST(NodeMessages, RefusesWhatANodeCannotActOn) {
  const char* const cases[] = {
      R"({"format":3,"serial":1,"from":"a","to":"b","deadline":5,"type":"release","sessionId":"s"})",  // newer
      R"({"format":2,"serial":1,"from":"a","to":"b","type":"release","sessionId":"s"})",               // no deadline
      R"({"format":2,"serial":1,"from":"a","deadline":5,"type":"release","sessionId":"s"})",           // no "to"
      R"({"format":2,"from":"a","to":"b","deadline":5,"type":"release","sessionId":"s"})",             // no serial
      R"({"format":2,"serial":1,"from":"a","to":"b","deadline":5,"type":"release"})",                  // no session
      R"({"format":2,"serial":1,"from":"a","to":"b","deadline":5,"type":"reply","outcome":"done"})",
      R"({"format":2,"serial":1,"from":"a","to":"b","deadline":5,"type":"request","sessionId":"s","operation":"submit"})",
      R"({"format":2,"serial":1,"from":"a","to":"b","deadline":5,"type":"request","sessionId":"s","operation":"run"})",
      R"({"format":2,"serial":1,"from":"a","to":"b","deadline":5,"type":"reply","outcome":"acknowledged","ack":{"commandId":"c","status":"maybe"}})",
      R"({"format":"2","serial":1,"from":"a","to":"b","deadline":5,"type":"release","sessionId":"s"})",
      R"({"from":"a","kind":7,"req":1,"type":"reply"})",  // format 1, no such outcome
      R"({"from":"a","kind":"0","req":1,"type":"reply"})",
      R"({"from":"a","req":1,"type":"gossip"})",
      R"([1,2])",
      R"(not json)",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_node_message(text)) << text;
}

TEST(NodeMessages, TheEnvelopeCarriesTheTextAndItsMac) {
  // 64 characters that are valid hex digits; the refused cases below vary the length and the
  // alphabet.
  const std::string mac(64, 'a');
  auto sealed = node_envelope(R"({"format":2})", mac);
  // The layout is the MAC, one space, then the message text untouched.
  EXPECT_EQ(sealed, mac + R"( {"format":2})");
  auto opened = open_node_envelope(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message, R"({"format":2})");
  EXPECT_EQ(opened->mac, mac);
  // The previous release's messages came bare: no MAC to check, which only an upgrade accepts.
  auto bare = open_node_envelope(kRecordedFormat1[1]);
  // A bare message opens with an empty mac, which is how a caller tells it from one that came with
  // a MAC.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->message, kRecordedFormat1[1]);
  EXPECT_TRUE(bare->mac.empty());
  // In turn: no space after the MAC, a MAC one character short, letters outside the hex digits,
  // nothing after the space, and an empty text.
  for (const std::string& broken :
       {mac + "{}", std::string(63, 'a') + " {}", std::string(64, 'G') + " {}", mac + " ", std::string()}) {
    EXPECT_FALSE(open_node_envelope(broken)) << broken;
  }
}

}  // namespace
}  // namespace cuevane::relay
