// Several real relay nodes sharing one real Redis on loopback: sessions, codes, commands and
// pairing limits cross nodes; nodes and Redis fail and come back.
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "relay/client/relay_clients.h"
#include "relay/tests/redis_process.h"
#include "relay/tests/relay_process.h"

namespace cuevane::relay {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;

WatchCommand cmd(std::string id) { return WatchCommand{2, std::move(id), "NEXT_SLIDE"}; }
Acknowledgement executed(std::string id) { return {std::move(id), "executed", std::nullopt, std::nullopt}; }

class RelayClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(redis_.start(), ""); }

  // Starts `n` nodes sharing the Redis server, each with `flags`.
  void start_nodes(int n, std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--store", redis_.url()});
    for (int i = 0; i < n; ++i) {
      nodes_.push_back(std::make_unique<testing::RelayProcess>());
      ASSERT_EQ(nodes_.back()->start(CUEVANE_RELAY_BINARY, flags), "");
    }
  }
  RelayAddress at(int node) const { return RelayAddress{"127.0.0.1", nodes_[node]->port()}; }

  std::unique_ptr<DesktopClient> desktop(int node) {
    auto d = std::make_unique<DesktopClient>(kWait);
    auto r = d->connect(at(node));
    EXPECT_TRUE(r) << r.error();
    return d;
  }
  std::unique_ptr<WatchClient> watch(int node) { return std::make_unique<WatchClient>(at(node), 15s); }

  DesktopEvent next(DesktopClient& d, std::string_view type) {
    auto e = d.receive_event(kWait);
    EXPECT_TRUE(e) << "waiting for " << type << ": " << e.error();
    if (!e) return {};
    EXPECT_EQ(e->type, type) << "code=" << e->code << " message=" << e->message << " reason=" << e->reason;
    return *e;
  }

  struct Paired {
    std::unique_ptr<DesktopClient> desktop;
    SessionInfo session;
    std::string token;
  };
  // A desktop on `desktop_node` whose watch paired through `watch_node`.
  Paired paired(int desktop_node, int watch_node) {
    Paired p;
    p.desktop = desktop(desktop_node);
    EXPECT_TRUE(p.desktop->send(make_create_session()));
    p.session = next(*p.desktop, "session_created").session;
    auto r = watch(watch_node)->pair(p.session.pairing_code);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw_body : r.error());
    if (r && r->status == 200) p.token = r->body.value("watchToken", "");
    EXPECT_EQ(next(*p.desktop, "watch_paired").session.session_id, p.session.session_id);
    return p;
  }

  std::future<Result<HttpReply>> send_async(int node, std::string token, WatchCommand c) {
    return std::async(std::launch::async, [this, node, token = std::move(token), c = std::move(c)] {
      return watch(node)->send(token, c);
    });
  }

  // Sends `id` through `watch_node`, answers it on the desktop and expects the watch to hear it.
  void round_trip(Paired& p, int watch_node, const std::string& id) {
    auto reply = send_async(watch_node, p.token, cmd(id));
    auto e = next(*p.desktop, "command");
    EXPECT_EQ(e.command.command_id, id);
    ASSERT_TRUE(p.desktop->send(make_ack(executed(id))));
    auto r = reply.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200) << r->raw_body;
    EXPECT_EQ(r->body.value("commandId", ""), id);
    EXPECT_EQ(r->body.value("result", ""), "E");
  }

  testing::RedisProcess redis_;
  std::vector<std::unique_ptr<testing::RelayProcess>> nodes_;
};

TEST_F(RelayClusterTest, PairsAndCommandsCrossNodesBothWays) {
  start_nodes(2);
  struct Case {
    int desktop_node, watch_node;
  };
  for (auto c : {Case{1, 0}, Case{0, 1}, Case{0, 0}}) {
    SCOPED_TRACE("desktop on " + std::to_string(c.desktop_node) + ", watch on " + std::to_string(c.watch_node));
    auto p = paired(c.desktop_node, c.watch_node);
    round_trip(p, c.watch_node, "x1");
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

}  // namespace
}  // namespace cuevane::relay
