// Per-address admission: connection and session slots, the sliding creation window, and how
// addresses are grouped.
#include "relay/admission.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

using namespace std::chrono_literals;

TEST(AddressKey, GroupsIpv6By64AndUnmapsIpv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_key(in), out) << in;
}

AdmissionLimits limits() {
  AdmissionLimits l;
  l.connections = 5;
  l.connections_per_address = 2;
  l.sessions_per_address = 3;
  l.creations_per_address = 4;
  l.creation_window = 10s;
  return l;
}

TEST(Admission, ConnectionsAreCappedPerAddressAndRelayWideUntilReleased) {
  Admission a(limits());
  Admission::Refusal why{};
  auto a1 = a.open_connection("a"), a2 = a.open_connection("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a.open_connection("a", &why), nullptr);
  EXPECT_EQ(why, Admission::Refusal::address_connections);
  auto b1 = a.open_connection("b"), b2 = a.open_connection("b");
  auto proxy = a.open_connection("");  // a proxy's connection counts relay-wide only
  ASSERT_TRUE(b1 && b2 && proxy);
  EXPECT_EQ(a.open_connection("c", &why), nullptr);
  EXPECT_EQ(why, Admission::Refusal::relay_full);
  // Once the proxy names its client, the connection counts against that client too.
  EXPECT_EQ(a.attribute_connection("a", &why), nullptr);
  a1.reset();
  auto named = a.attribute_connection("a");
  EXPECT_TRUE(named);
  EXPECT_EQ(a.open_connection("a"), nullptr);  // a1's relay-wide slot is free, a's are not
  proxy.reset();
  named.reset();
  EXPECT_TRUE(a.open_connection("c"));
  EXPECT_EQ(a.open_connections(), 3u);  // a2, b1, b2
}

TEST(Admission, AFullRelayClosesTheLongestIdleConnectionForANewcomer) {
  AdmissionLimits l = limits();
  l.connections = 2;
  l.connections_per_address = 10;
  Admission a(l);
  std::vector<std::string> closed;
  auto c1 = a.open_connection("a"), c2 = a.open_connection("a");
  auto idle1 = a.idle([&] { closed.push_back("c1"); });
  auto idle2 = a.idle([&] { closed.push_back("c2"); });
  auto withdrawn = a.idle([&] { closed.push_back("never"); });
  withdrawn.reset();  // a connection that got busy is not closed for anyone

  auto n1 = a.open_connection("b");
  ASSERT_TRUE(n1);
  EXPECT_EQ(closed, std::vector<std::string>{"c1"});  // the longest idle goes first
  idle1.reset();                                      // its ticket ends with it: no harm
  c1.reset();
  EXPECT_TRUE(a.open_connection("b"));
  EXPECT_EQ(closed, (std::vector<std::string>{"c1", "c2"}));
  Admission::Refusal why{};
  EXPECT_EQ(a.open_connection("b", &why), nullptr);  // nothing idle is left to close
  EXPECT_EQ(why, Admission::Refusal::relay_full);
}

TEST(Admission, SessionsCountLiveSlotsAndASlidingCreationWindow) {
  Admission a(limits());
  auto t0 = Admission::Clock::now();
  Admission::Refusal why{};
  std::vector<Admission::Ticket> live;
  for (int i = 0; i < 3; ++i) live.push_back(a.start_session("a", t0 + std::chrono::seconds(i)));
  EXPECT_EQ(a.start_session("a", t0 + 3s, &why), nullptr);
  EXPECT_EQ(why, Admission::Refusal::address_sessions);
  EXPECT_TRUE(a.start_session("b", t0 + 3s));  // another address is not affected
  live.clear();
  EXPECT_EQ(a.live_sessions("a"), 0u);
  // Four creations at 0, 1, 2 and 3 s: the window holds them until each is 10 s old, one by
  // one, never all at once (a fixed window would let a burst through at its edge).
  auto fourth = a.start_session("a", t0 + 3s);
  ASSERT_TRUE(fourth);
  fourth.reset();
  EXPECT_EQ(a.start_session("a", t0 + 9'999ms, &why), nullptr);
  EXPECT_EQ(why, Admission::Refusal::address_creations);
  EXPECT_TRUE(a.start_session("a", t0 + 10s));
  EXPECT_EQ(a.start_session("a", t0 + 10'500ms), nullptr);
  EXPECT_TRUE(a.start_session("a", t0 + 11s));
}

TEST(Admission, TicketsOutliveTheAdmissionAndForgottenAddressesDoNotPileUp) {
  Admission::Ticket late;
  {
    Admission a(limits());
    late = a.open_connection("a");
  }
  late.reset();  // must not touch freed memory (ASan builds catch it)

  AdmissionLimits l = limits();
  l.connections = 1'000'000;
  l.creation_window = 1ms;
  Admission a(l);
  for (int i = 0; i < 5000; ++i) a.open_connection("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_LE(a.tracked_addresses(), 1u);
}

}  // namespace
}  // namespace cuevane::relay
