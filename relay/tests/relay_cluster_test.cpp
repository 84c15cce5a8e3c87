// Several real relay nodes sharing one real Redis on loopback: sessions, codes, commands and
// pairing limits cross nodes; nodes and Redis fail and come back.
#include <map>
#include <set>

#include <signal.h>

#include "relay/tests/cluster_fixture.h"

namespace cuevane::relay {
namespace {

TEST_F(RelayClusterTest, PairsAndCommandsCrossNodesBothWays) {
  start_nodes(2);
  struct Case {
    int desktop_node, watch_node;
  };
  for (auto c : {Case{1, 0}, Case{0, 1}, Case{0, 0}}) {
    SCOPED_TRACE("desktop on " + std::to_string(c.desktop_node) + ", watch on " + std::to_string(c.watch_node));
    auto p = paired(c.desktop_node, c.watch_node);
    round_trip(p, c.watch_node, "x1");
    // Sent again through the other node, x1 is answered from the record on the desktop's node;
    // the next command the desktop sees is x2.
    auto repeat = watch(1 - c.watch_node)->send(p.token, cmd("x1"));
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(repeat->status, 200) << repeat->raw_body;
    EXPECT_EQ(repeat->body.value("result", ""), "E");
    round_trip(p, 1 - c.watch_node, "x2");  // the token works on every node
    // A wrong secret for a real session is refused wherever it lands, like an unknown session.
    auto forged = p.session.session_id + ".AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    for (const auto& token : {forged, std::string("nosuchsession.AAAA")}) {
      auto r = watch(c.watch_node)->send(token, cmd("x3"));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 401) << r->raw_body;
    }
    // Leaving through either node ends the session on the desktop's node.
    auto left = watch(c.watch_node)->leave(p.token);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, 200) << left->raw_body;
    EXPECT_EQ(next(*p.desktop, "session_ended").reason, "watch_left");
    EXPECT_EQ(watch(c.desktop_node)->send(p.token, cmd("x4"))->status, 401);
  }
}

TEST_F(RelayClusterTest, ACodeIsClaimedOnceWhenTwoNodesRaceForIt) {
  start_nodes(3);
  for (int round = 0; round < 10; ++round) {
    auto d = desktop(0);
    ASSERT_TRUE(d->send(make_create_session()));
    auto code = next(*d, "session_created").session.pairing_code;
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto racer = [&](int node) {
      return std::async(std::launch::async, [&, node] {
        auto w = watch(node);
        gate.wait();
        auto r = w->pair(code);
        return r ? r->status : 0;
      });
    };
    auto a = racer(1);
    auto b = racer(2);
    go.set_value();
    std::multiset<int> statuses{a.get(), b.get()};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 403})) << "round " << round;
    next(*d, "watch_paired");
  }
}

TEST_F(RelayClusterTest, DesktopOfAKilledNodeResumesElsewhereAndNothingRunsTwice) {
  // Short enough that the lost k2 times out quickly, long enough that k3 survives the resume on a
  // busy machine.
  start_nodes(3, {"--command-timeout", "5"});
  auto p = paired(1, 0);
  round_trip(p, 0, "k1");
  // The desktop got k2 but had not answered when its node died.
  auto lost = send_async(0, p.token, cmd("k2"));
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "k2");
  kill(nodes_[1]->pid(), SIGKILL);
  nodes_[1]->stop();  // reaps it
  // Redis notices the dead subscriber; until then a request sent there is lost like k2.
  std::this_thread::sleep_for(200ms);
  // k3 is sent while no node holds the session, then the desktop resumes on another node, as
  // the hub does after its connection drops.
  auto waiting = send_async(0, p.token, cmd("k3"));
  std::this_thread::sleep_for(300ms);
  p.desktop = desktop(2);
  ASSERT_TRUE(p.desktop->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  auto resumed = next(*p.desktop, "session_resumed");
  EXPECT_TRUE(resumed.session.watch_paired);
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "k3");
  ASSERT_TRUE(p.desktop->send(make_ack(executed("k3"))));
  auto k3 = waiting.get();
  ASSERT_TRUE(k3);
  EXPECT_EQ(k3->status, 200) << k3->raw_body;
  // The command lost with the node times out for the watch and is never delivered again.
  auto k2 = lost.get();
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->status, 504) << k2->raw_body;
  round_trip(p, 0, "k4");
  round_trip(p, 2, "k5");
  auto extra = p.desktop->receive_event(500ms);
  EXPECT_FALSE(extra) << "unexpected " << extra->type << " " << extra->command.command_id;
}

TEST_F(RelayClusterTest, ANodeStoppedForAnUpgradeHandsItsSessionsOver) {
  start_nodes(2);
  auto p = paired(1, 0);
  round_trip(p, 0, "u1");
  EXPECT_EQ(nodes_[1]->stop(), 0);
  // The connection drops without session_ended, so the desktop resumes rather than starting over.
  auto e = p.desktop->receive_event(kWait);
  EXPECT_FALSE(e) << "got " << e->type << " " << e->reason;
  p.desktop = desktop(0);
  ASSERT_TRUE(p.desktop->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  EXPECT_TRUE(next(*p.desktop, "session_resumed").session.watch_paired);
  round_trip(p, 0, "u2");
}

TEST_F(RelayClusterTest, TheOldNodeLetsGoWhenTheDesktopResumesOnAnother) {
  start_nodes(2);
  auto p = paired(0, 1);
  auto moved = desktop(1);
  ASSERT_TRUE(moved->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  next(*moved, "session_resumed");
  EXPECT_EQ(next(*p.desktop, "session_ended").reason, "resumed_elsewhere");
  p.desktop = std::move(moved);
  round_trip(p, 0, "m1");
  round_trip(p, 1, "m2");
  // A wrong resume token moves nothing.
  auto thief = desktop(0);
  ASSERT_TRUE(thief->send(make_resume_session(p.session.session_id, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")));
  EXPECT_EQ(next(*thief, "error").code, "session_not_found");
  round_trip(p, 0, "m3");
}

TEST_F(RelayClusterTest, SurvivesARedisRestart) {
  start_nodes(2);
  auto p = paired(1, 0);
  round_trip(p, 0, "r1");
  redis_->stop();
  // Meanwhile: a clear 503 for the watch, an error for a desktop's request, sockets kept.
  auto r = watch(0)->send(p.token, cmd("r2"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503) << r->raw_body;
  EXPECT_EQ(r->body.value("error", ""), "relay_unavailable");
  auto fresh = desktop(0);
  ASSERT_TRUE(fresh->send(make_create_session()));
  EXPECT_EQ(next(*fresh, "error").code, "relay_unavailable");
  ASSERT_TRUE(p.desktop->send(make_ping()));
  next(*p.desktop, "pong");
  // Redis comes back empty; the nodes write their sessions back and carry on by themselves.
  ASSERT_EQ(redis_->start(), "");
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    std::string id = "r" + std::to_string(attempt + 3);
    auto reply = send_async(0, p.token, cmd(id));
    if (auto e = p.desktop->receive_event(300ms); e && e->type == "command") {
      EXPECT_EQ(e->command.command_id, id);
      ASSERT_TRUE(p.desktop->send(make_ack(executed(id))));
    }
    auto got = reply.get();
    ASSERT_TRUE(got) << got.error();
    status = got->status;
    EXPECT_TRUE(status == 200 || status == 503) << got->raw_body;  // never "session ended"
  }
  EXPECT_EQ(status, 200);
  // A node answers at once for a moment after a failed connect rather than queueing attempts, so a
  // create can still meet relay_unavailable just after Redis is back; the hub asks again, as here.
  SessionInfo s;
  for (int attempt = 0; attempt < 20 && s.pairing_code.empty(); ++attempt) {
    ASSERT_TRUE(fresh->send(make_create_session()));
    auto e = fresh->receive_event(kWait);
    ASSERT_TRUE(e) << e.error();
    if (e->type == "session_created") {
      s = e->session;
    } else {
      EXPECT_EQ(e->code, "relay_unavailable") << e->type << " " << e->message;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(s.pairing_code.empty());
  auto paired_again = watch(1)->pair(s.pairing_code);
  ASSERT_TRUE(paired_again);
  EXPECT_EQ(paired_again->status, 200) << paired_again->raw_body;
}

TEST_F(RelayClusterTest, PairingLimitsAreSharedByAllNodes) {
  start_nodes(3, {"--pair-attempts", "3", "--pair-failures-global", "6", "--trust-forwarded-for"});
  auto d = desktop(0);
  ASSERT_TRUE(d->send(make_create_session()));
  auto code = next(*d, "session_created").session.pairing_code;
  std::string wrong = code == "000000" ? "000001" : "000000";
  auto port = [this](int i) { return nodes_[i % 3]->port(); };
  // One address spread over the nodes gets its budget once, not once per node.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair_from(port(i), "198.51.100.1", wrong), 403);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair_from(port(i), "198.51.100.1", code), 429) << "node " << i;
  // The relay-wide budget too; then only addresses that never failed may try, as many again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair_from(port(i), "198.51.100.2", wrong), 403);
  EXPECT_EQ(pair_from(port(1), "198.51.100.2", code), 429);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pair_from(port(i), "192.0.2." + std::to_string(i), wrong), 403);
  EXPECT_EQ(pair_from(port(2), "192.0.2.99", code), 429);
}

}  // namespace
}  // namespace cuevane::relay
