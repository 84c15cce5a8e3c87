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

using Evictable = Admission::Evictable;

// Records which registered connections were closed to make room, in order.
class AdmissionRoom : public ::testing::Test {
 protected:
  static AdmissionLimits room(std::size_t connections, std::size_t desktops) {
    AdmissionLimits l = limits();
    l.connections = connections;
    l.connections_per_address = 10;
    l.desktops = desktops;
    l.new_desktop_grace = 0ms;
    return l;
  }
  std::function<void()> mark(const char* name) {
    return [this, name] { closed.push_back(name); };
  }
  std::vector<std::string> closed;
};

TEST_F(AdmissionRoom, AFullRelayClosesWhatServesNoOneLongestIdleFirstAndNeverAPairedSession) {
  Admission a(room(5, 0));
  std::vector<Admission::Ticket> open;
  for (int i = 0; i < 5; ++i) open.push_back(a.open_connection("a"));
  // An unpaired session registered first still goes after every idle connection.
  auto unpaired = a.evictable(Evictable::unpaired_session, mark("unpaired session"));
  auto waiting = a.evictable(Evictable::waiting_request, mark("waiting watch"));
  auto sessionless = a.evictable(Evictable::sessionless, mark("session-less desktop"));
  auto withdrawn = a.evictable(Evictable::waiting_request, mark("never"));
  withdrawn.reset();  // a connection that got busy (or a paired one) is not closed for anyone

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.open_connection("b")) << i;
  EXPECT_EQ(closed, (std::vector<std::string>{"waiting watch", "session-less desktop", "unpaired session"}));
  waiting.reset();  // their tickets end with them: no harm
  Admission::Refusal why{};
  EXPECT_EQ(a.open_connection("b", &why), nullptr);  // nothing evictable is left
  EXPECT_EQ(why, Admission::Refusal::relay_full);
  open.clear();
  EXPECT_TRUE(a.open_connection("b"));
}

TEST_F(AdmissionRoom, DesktopsTakeAtMostTheirShareAndMakeRoomAmongThemselves) {
  Admission a(room(100, 3));
  auto paired = a.open_desktop();
  auto unpaired_desktop = a.open_desktop();
  auto sessionless_desktop = a.open_desktop();
  ASSERT_TRUE(paired && unpaired_desktop && sessionless_desktop);
  EXPECT_EQ(a.open_desktops(), 3u);
  auto unpaired = a.evictable(Evictable::unpaired_session, mark("unpaired"));
  auto sessionless = a.evictable(Evictable::sessionless, mark("sessionless"));
  auto waiting = a.evictable(Evictable::waiting_request, mark("watch"));  // frees no desktop's slot

  ASSERT_TRUE(a.open_desktop());
  ASSERT_TRUE(a.open_desktop());
  EXPECT_EQ(closed, (std::vector<std::string>{"sessionless", "unpaired"}));
  Admission::Refusal why{};
  EXPECT_EQ(a.open_desktop(&why), nullptr);  // the paired desktop stays, the watch is no desktop
  EXPECT_EQ(why, Admission::Refusal::relay_full);
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_TRUE(a.open_connection("a"));  // the relay itself still has room for watches

  // A desktop that only just connected and has not asked for its session yet goes after the
  // unpaired sessions, so a flood of new desktops cannot close every newcomer before it asks; one
  // whose session just ended has no such grace.
  AdmissionLimits graced = limits();
  graced.desktops = 3;
  Admission g(graced);
  closed.clear();
  std::vector<Admission::Ticket> desktops;
  for (int i = 0; i < 3; ++i) desktops.push_back(g.open_desktop());
  auto fresh = g.evictable(Evictable::new_desktop, mark("new"));
  auto ended = g.evictable(Evictable::sessionless, mark("ended"));
  auto later_session = g.evictable(Evictable::unpaired_session, mark("unpaired"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.open_desktop()) << i;
  EXPECT_EQ(closed, (std::vector<std::string>{"ended", "unpaired", "new"}));

  AdmissionLimits half = limits();  // by default, half of the connections
  half.connections = 4;
  Admission b(half);
  auto d1 = b.open_desktop(), d2 = b.open_desktop();
  EXPECT_TRUE(d1 && d2);
  EXPECT_EQ(b.open_desktop(), nullptr);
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
