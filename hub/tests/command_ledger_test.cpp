#include "hub/src/command_ledger.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace cuevane::hub {
namespace {

using namespace std::chrono_literals;

struct LedgerFixture : ::testing::Test {
  testing::ManualLoop loop;
  testing::CountingIds ids;
  std::vector<PendingCommand> expired;
  CommandLedger ledger{loop, ids, 10s, [this](PendingCommand p) { expired.push_back(std::move(p)); }};
};

TEST_F(LedgerFixture, EachCommandIsClosedExactlyOnce) {
  const auto id = ledger.open(Transport::direct_bluetooth, {"a1", 2, "NEXT_SLIDE"});
  EXPECT_FALSE(ledger.close("req-unknown"));
  auto closed = ledger.close(id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->origin, Transport::direct_bluetooth);
  EXPECT_EQ(closed->command.command_id, "a1");
  EXPECT_EQ(closed->command.protocol_version, 2);
  EXPECT_FALSE(ledger.close(id));  // a repeated answer finds nothing
  loop.advance(20s);
  EXPECT_TRUE(expired.empty());  // an answered command never expires
  EXPECT_EQ(loop.pending(), 0u);
}

TEST_F(LedgerFixture, UnansweredCommandsExpireOnceAtTheirOwnDeadline) {
  const auto first = ledger.open(Transport::direct_bluetooth, {"a1", 1, "NEXT_SLIDE"});
  loop.advance(4s);
  const auto second = ledger.open(Transport::relay, {"a2", 1, "PREVIOUS_SLIDE"});
  loop.advance(6s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].request_id, first);
  EXPECT_FALSE(ledger.close(first));  // a late answer after expiry is ignored
  loop.advance(4s);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[1].request_id, second);
  EXPECT_EQ(ledger.size(), 0u);
}

TEST_F(LedgerFixture, CloseAllTakesOneTransportOldestFirstAndStopsItsTimers) {
  const auto b1 = ledger.open(Transport::direct_bluetooth, {"b1", 1, "NEXT_SLIDE"});
  const auto r1 = ledger.open(Transport::relay, {"r1", 1, "NEXT_SLIDE"});
  const auto b2 = ledger.open(Transport::direct_bluetooth, {"b2", 1, "NEXT_SLIDE"});
  auto taken = ledger.close_all(Transport::direct_bluetooth);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].request_id, b1);
  EXPECT_EQ(taken[1].request_id, b2);
  loop.advance(11s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].request_id, r1);
}

TEST(RandomRequestIds, AreThirtyTwoHexDigitsAndDistinct) {
  RandomRequestIds ids;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = ids.next();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace cuevane::hub
