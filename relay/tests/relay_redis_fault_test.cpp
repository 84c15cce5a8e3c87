// Redis misbehaving under two real nodes: it hangs (SIGSTOP) without closing a socket, it loses
// its data without a disconnect (FLUSHALL), and two nodes race for one pairing budget. Each test
// prints the figures it measures.
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "relay/tests/cluster_fixture.h"

namespace cuevane::relay {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class RelayRedisFaultTest : public RelayClusterTest {};

// The commands enter at node 0 and cross Redis to reach the desktop on node 1. They leave 0.4,
// 0.8, 1.2 and 1.6 s into a pause of 3.5 s, so with a 2 s command timeout the first three run out
// near 2.4, 2.8 and 3.2 s, before Redis wakes, and the fourth near 3.6 s, just after.
TEST_F(RelayRedisFaultTest, AHungRedisNeverDeliversACommandAfterItsAnswer) {
  start_nodes(2, {"--command-timeout", "2"});
  auto p = paired(1, 0);
  round_trip(p, 0, "c0");

  // The desktop answers every command it gets and notes when it got it.
  std::atomic<bool> stop{false};
  // Guards delivered while the desk thread writes to it. The checks further down read the map
  // without the lock, which holds because the thread has been joined by then.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> delivered;
  std::thread desk([&] {
    while (!stop) {
      auto e = p.desktop->receive_event(100ms);
      if (!e || e->type != "command") continue;
      {
        std::lock_guard lock(mutex);
        // Stamped before the ack goes out, so an answer caused by that ack is later than the
        // stamp. A second delivery of one id overwrites the first, so the latest one gets
        // compared.
        delivered[e->command.command_id] = Clock::now();
      }
      (void)p.desktop->send(make_ack(executed(e->command.command_id)));
    }
  });

  redis_->pause();
  const auto paused_at = Clock::now();
  struct Answer {
    int status = 0;
    Clock::time_point at;
  };
  std::vector<std::future<Answer>> commands;
  for (int i = 1; i <= 4; ++i) {
    commands.push_back(std::async(std::launch::async, [this, &p, i] {
      std::this_thread::sleep_for(i * 400ms);
      auto r = watch(0)->send(p.token, cmd("c" + std::to_string(i)));
      // Status 0 stands for no HTTP reply; it fails the status check below.
      return Answer{r ? r->status : 0, Clock::now()};
    }));
  }
  std::this_thread::sleep_until(paused_at + 3500ms);
  redis_->resume();
  std::vector<Answer> answers;
  for (auto& c : commands) answers.push_back(c.get());
  std::this_thread::sleep_for(1500ms);  // anything still on its way arrives meanwhile
  stop = true;
  desk.join();

  int late = 0, refused_yet_run = 0;
  std::string statuses;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::string id = "c" + std::to_string(i + 1);
    statuses += std::to_string(answers[i].status) + " ";
    EXPECT_TRUE(answers[i].status == 200 || answers[i].status == 503 || answers[i].status == 504) << id;
    auto it = delivered.find(id);
    if (it == delivered.end()) continue;
    if (it->second > answers[i].at) ++late;
    // A 503 tells the watch that the command was refused, so it must not have run. A 504 leaves
    // that open: there a delivery is accepted as long as it came before the answer.
    if (answers[i].status == 503) ++refused_yet_run;
  }
  std::cout << "[ figures  ] Redis stopped 3.5 s: commands answered " << statuses
            << "; delivered after their answer: " << late << " of " << answers.size()
            << "; answered 503 yet run: " << refused_yet_run << "\n";
  EXPECT_EQ(late, 0);
  EXPECT_EQ(refused_yet_run, 0);

  // Once Redis answers again, commands cross nodes again.
  auto t = Clock::now();
  auto after = round_trip_eventually(p, 0, "a", 10s);
  std::cout << "[ figures  ] crossing commands work again " << seconds_since(t) << " s after Redis resumed\n";
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), 200);
}

// The desktop and the watch of the local session share one node, so their commands need no Redis,
// while the four pairings hang on it. The rounds start no earlier than 300, 600 and 900 ms into
// the pause, and the slowest must stay under 1.5 s.
TEST_F(RelayRedisFaultTest, AHungRedisStallsNoSessionThatDoesNotNeedIt) {
  // One I/O thread a node: a Redis call that blocked it would stall every session of the node.
  start_nodes(1, {"--threads", "1"});
  auto local = paired(0, 0);
  round_trip(local, 0, "l0");
  redis_->pause();
  const auto paused_at = Clock::now();
  // Pairing attempts need Redis; they wait for it without holding the node's only thread.
  std::vector<std::future<int>> pairings;
  for (int i = 0; i < 4; ++i) {
    pairings.push_back(std::async(std::launch::async, [this] {
      auto r = watch(0)->pair("000000");
      return r ? r->status : 0;
    }));
  }
  double worst = 0;
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(300ms);
    auto t = Clock::now();
    // A new id each time: a repeated id with the same command would be answered from the recorded
    // result without reaching the desktop.
    round_trip(local, 0, "l" + std::to_string(i));
    worst = std::max(worst, seconds_since(t));
  }
  // Past the store's timeout of one second, so the pairings meet the silence.
  std::this_thread::sleep_until(paused_at + 2500ms);
  redis_->resume();
  std::string statuses;
  for (auto& f : pairings) {
    int status = f.get();
    statuses += std::to_string(status) + " ";
    EXPECT_TRUE(status == 503 || status == 504) << status;
  }
  std::cout << "[ figures  ] Redis stopped: pairings answered " << statuses
            << "; slowest round trip of a session on the node meanwhile: " << worst << " s\n";
  EXPECT_LT(worst, 1.5);
}

// A paired watch coming in through the other node and an unused pairing code must both work again
// after the flush. Until then a try may fail, but not with 401 or 403, which would tell the client
// that its token or code is bad.
TEST_F(RelayRedisFaultTest, DataLostWithoutADisconnectIsWrittenBackWithinSeconds) {
  start_nodes(2, {"--pair-attempts", "1000"});
  // Only node 1 has seen this session so far: node 0 must find it in Redis.
  auto p = paired(1, 1);
  round_trip(p, 1, "f0");
  auto shown = desktop(1);
  ASSERT_TRUE(shown->send(make_create_session()));
  auto code = next(*shown, "session_created").session.pairing_code;

  redis_->cli({"FLUSHALL"});
  const auto flushed_at = Clock::now();
  auto commands = round_trip_eventually(p, 0, "f", 6s);
  double command_back = seconds_since(flushed_at);
  std::vector<int> pairings;
  // Runs at least once, so pairings has an entry even if the commands above used up the time; the
  // 12 s count from the flush, not from here.
  do {
    auto r = watch(0)->pair(code);
    pairings.push_back(r ? r->status : 0);
    if (pairings.back() == 200) break;
    std::this_thread::sleep_for(100ms);
  } while (seconds_since(flushed_at) < 12);
  double code_back = seconds_since(flushed_at);
  // The desktop resumes through the other node.
  std::string resumed;
  // Up to 20 tries, each on a fresh connection. After relay_unavailable it waits 200 ms, at most 4
  // s of such waits in all; session_not_found is final and ends the loop.
  for (int attempt = 0; attempt < 20 && resumed != "session_resumed"; ++attempt) {
    auto d = desktop(0);
    ASSERT_TRUE(d->send(make_resume_session(p.session.session_id, p.session.resume_token)));
    auto e = d->receive_event(kWait);
    resumed = e ? (e->type == "error" ? e->code : e->type) : "nothing";
    if (resumed == "session_resumed") p.desktop = std::move(d);
    if (resumed == "relay_unavailable") std::this_thread::sleep_for(200ms);
    if (resumed == "session_not_found") break;
  }
  auto count = [](const std::vector<int>& v, int s) { return std::count(v.begin(), v.end(), s); };
  std::cout << "[ figures  ] after FLUSHALL: the paired watch through the other node was served after " << command_back
            << " s (" << commands.size() << " tries, " << count(commands, 401)
            << " answered 401); the shown code paired after " << code_back << " s (" << pairings.size() << " tries, "
            << count(pairings, 403) << " answered 403); resuming elsewhere: " << resumed << "\n";
  ASSERT_FALSE(commands.empty());
  ASSERT_FALSE(pairings.empty());
  EXPECT_EQ(commands.back(), 200);
  EXPECT_EQ(count(commands, 401), 0) << "a watch drops its token on 401";
  EXPECT_EQ(pairings.back(), 200);
  EXPECT_EQ(count(pairings, 403), 0);
  EXPECT_EQ(resumed, "session_resumed");
}

// Twenty attempts go through each node, all naming one client address. The budget has to be
// counted in common: separate counters would let 10 through on each node, 20 in all. Of the 40, 10
// are checked and 30 refused.
TEST_F(RelayRedisFaultTest, TwoNodesSpendOnePairingBudgetNoMore) {
  start_nodes(2, {"--pair-attempts", "10", "--trust-forwarded-for"});
  auto d = desktop(0);
  ASSERT_TRUE(d->send(make_create_session()));
  auto code = next(*d, "session_created").session.pairing_code;
  std::string wrong = code == "000000" ? "000001" : "000000";
  std::vector<std::future<int>> attempts;
  for (int i = 0; i < 40; ++i) {
    attempts.push_back(std::async(
        std::launch::async, [this, i, &wrong] { return pair_from(nodes_[i % 2]->port(), "198.51.100.7", wrong); }));
  }
  std::map<int, int> statuses;
  for (auto& a : attempts) ++statuses[a.get()];
  std::cout << "[ figures  ] 40 wrong codes at once through two nodes, budget 10: " << statuses[403]
            << " checked (403), " << statuses[429] << " refused (429)\n";
  EXPECT_EQ(statuses[403], 10);
  EXPECT_EQ(statuses[429], 30);
}

}  // namespace
}  // namespace cuevane::relay
