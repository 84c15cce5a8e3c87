// A session's record of answered commands: what counts as a repeat, late answers, the bound.
#include <gtest/gtest.h>

#include "relay/answer_record.h"

namespace cuevane::relay {
namespace {

WatchCommand cmd(std::string id, std::string command = "NEXT_SLIDE") { return {2, std::move(id), std::move(command)}; }
Acknowledgement ack(std::string id, std::string status = "executed") {
  return {std::move(id), std::move(status), std::nullopt, std::nullopt};
}

TEST(AnswerRecord, ARepeatIsTheSameIdWithTheSameCommandAndLateAnswersCountOnlyAfterATimeout) {
  AnswerRecord record(8);
  record.answered(cmd("a1"), {"a1", "failed", "PRESENTATION_ENDED", "Ended."});
  ASSERT_NE(record.find(cmd("a1")), nullptr);
  EXPECT_EQ(record.find(cmd("a1"))->message, "Ended.");
  EXPECT_EQ(record.find(cmd("a1", "PREVIOUS_SLIDE")), nullptr);  // another command under a used id
  EXPECT_EQ(record.find(cmd("a2")), nullptr);

  // A late answer is taken only for a command that timed out here, and only once.
  EXPECT_FALSE(record.answered_late(ack("t1")));
  record.timed_out(cmd("t1"));
  EXPECT_EQ(record.find(cmd("t1")), nullptr);  // nothing known yet: a repeat goes to the desktop
  EXPECT_TRUE(record.answered_late(ack("t1")));
  ASSERT_NE(record.find(cmd("t1")), nullptr);
  EXPECT_FALSE(record.answered_late(ack("t1", "failed")));
  EXPECT_EQ(record.find(cmd("t1"))->status, "executed");
}

TEST(AnswerRecord, KeepsOnlyTheNewestEntries) {
  AnswerRecord record(3);
  for (const char* id : {"a1", "a2", "a3"}) record.answered(cmd(id), ack(id));
  record.answered(cmd("a1"), ack("a1"));  // answered again: now the newest
  record.timed_out(cmd("a4"));
  EXPECT_EQ(record.find(cmd("a2")), nullptr);
  for (const char* id : {"a1", "a3"}) EXPECT_NE(record.find(cmd(id)), nullptr) << id;
  EXPECT_TRUE(record.answered_late(ack("a4")));
}

}  // namespace
}  // namespace cuevane::relay
