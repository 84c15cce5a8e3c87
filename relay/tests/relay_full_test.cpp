// The real relay when its connections are all taken: newcomers take the place of what serves
// no one (a desktop without a session, an unpaired session), never that of a paired session's
// desktop or its watch, also while sessions spread over many addresses fill the relay.
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/client/relay_clients.h"
#include "relay/tests/expect_event.h"
#include "relay/tests/relay_process.h"

namespace cuevane::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 300;  // the relay's budget
constexpr int kAddresses = 600;    // the attacker's, one session each at a time
constexpr int kHeld = 420;         // sessions the attacker keeps open, more than the budget

// 127.1.0.1, 127.1.0.2, ...: all of 127.0.0.0/8 reaches the relay on loopback.
std::string attacker_address(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// A raw kept-alive watch connection, so the test sees whether the relay closed it (the watch
// client would quietly open a new one).
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeptAlive() { close(fd_); }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  bool command(const std::string& token, const std::string& id) {
    std::string body = command_to_json(WatchCommand{2, id, "NEXT_SLIDE"}).dump();
    std::string r = "POST " + std::string(kCommandPath) + " HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
    return connected_ && send(fd_, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
  }
  // The status of the next answer; 0 when the connection closed or nothing came in time.
  int status() {
    std::string in;
    char buf[4096];
    for (;;) {
      auto head = in.find("\r\n\r\n");
      auto length = in.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos &&
          in.size() >= head + 4 + std::stoul(in.substr(length + 16))) {
        return std::atoi(in.substr(9, 3).c_str());
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A desktop with a session and a watch that paired with it (on a connection since closed).
struct Presenter {
  std::unique_ptr<DesktopClient> desktop = std::make_unique<DesktopClient>(3s);
  std::string token;
};

Presenter presenter(const RelayAddress& at) {
  Presenter p;
  EXPECT_TRUE(p.desktop->connect(at));
  EXPECT_TRUE(p.desktop->send(make_create_session()));
  auto created = expect_next_event(*p.desktop, "session_created", 3s);
  auto paired = WatchClient(at, 3s).pair(created.session.pairing_code);
  EXPECT_TRUE(paired && paired->status == 200);
  if (paired) p.token = paired->body.value("watchToken", "");
  expect_next_event(*p.desktop, "watch_paired", 3s);
  return p;
}

// Answers the next command `d` receives.
void answer_next(DesktopClient& d) {
  auto e = expect_next_event(d, "command", 3s);
  ASSERT_TRUE(d.send(make_ack({e.command.command_id, "executed", std::nullopt, std::nullopt})));
}

TEST(RelayFull, ANewcomerTakesThePlaceOfWhatServesNoOneNeverOfAPairedSession) {
  testing::RelayProcess relay;
  // Ten connections, five of them for desktops.
  ASSERT_EQ(relay.start(CUEVANE_RELAY_BINARY, {"--max-connections", "10", "--command-timeout", "30"}), "");
  const RelayAddress at{"127.0.0.1", relay.port()};
  // Two presenters: A answers its watch, B's desktop is busy (its watch's requests wait).
  Presenter a = presenter(at), b = presenter(at);
  // A desktop whose session ended and that stays connected.
  DesktopClient ended(3s);
  ASSERT_TRUE(ended.connect(at));
  ASSERT_TRUE(ended.send(make_create_session()));
  expect_next_event(ended, "session_created", 3s);
  ASSERT_TRUE(ended.send(make_end_session()));
  expect_next_event(ended, "session_ended", 3s);
  // A's watch keeps its connection alive between commands.
  KeptAlive watch(relay.port());
  ASSERT_TRUE(watch.command(a.token, "k1"));
  answer_next(*a.desktop);
  ASSERT_EQ(watch.status(), 200);
  // B's watch has six requests waiting: with them the relay is full.
  std::vector<std::unique_ptr<KeptAlive>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<KeptAlive>(relay.port()));
    ASSERT_TRUE(waiting.back()->command(b.token, "b" + std::to_string(i)));
    expect_next_event(*b.desktop, "command", 3s);
  }

  // A newcomer takes the place of the desktop without a session, not of A's idle watch.
  DesktopClient first(3s);
  ASSERT_TRUE(first.connect(at, "127.0.0.2"));
  ASSERT_TRUE(first.send(make_create_session()));
  expect_next_event(first, "session_created", 3s);
  EXPECT_FALSE(ended.receive(3s));
  EXPECT_TRUE(ended.closed()) << "the desktop without a session should have made room";
  ASSERT_TRUE(watch.command(a.token, "k2"));
  answer_next(*a.desktop);
  EXPECT_EQ(watch.status(), 200) << "the paired watch's connection was closed for a newcomer";

  // The next one takes the place of the session no watch paired with, which is told why.
  DesktopClient second(3s);
  ASSERT_TRUE(second.connect(at, "127.0.0.3"));
  ASSERT_TRUE(second.send(make_create_session()));
  expect_next_event(second, "session_created", 3s);
  EXPECT_EQ(expect_next_event(first, "session_ended", 3s).reason, end_reason::kRelayFull);
  EXPECT_FALSE(first.receive(3s));
  EXPECT_TRUE(first.closed());

  // The paired sessions were never touched: A's watch is served on its connection, B's
  // requests still wait for their answers.
  ASSERT_TRUE(watch.command(a.token, "k3"));
  answer_next(*a.desktop);
  EXPECT_EQ(watch.status(), 200);
  ASSERT_TRUE(b.desktop->send(make_ack({"b0", "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(waiting[0]->status(), 200);
}

struct Tally {
  std::atomic<int> tried{0};
  std::atomic<int> served{0};
};

TEST(RelaySpreadSessions, APairedWatchAndNewPairingsAreServedWhileManyAddressesFillTheRelay) {
  // The attacker's desktops each hold a socket and a few descriptors of their own.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(kHeld * 5 + 256)) << "too few descriptors for this test";

  testing::RelayProcess relay;
  ASSERT_EQ(relay.start(CUEVANE_RELAY_BINARY,
                        {"--max-connections", std::to_string(kConnections), "--unpaired-resume-window", "0.5"}),
            "");
  const RelayAddress at{"127.0.0.1", relay.port()};

  // The presenter: a desktop answering every command, and its paired watch.
  DesktopClient desktop(3s);
  ASSERT_TRUE(desktop.connect(at, "127.0.0.2"));
  ASSERT_TRUE(desktop.send(make_create_session()));
  auto created = expect_next_event(desktop, "session_created", 3s);
  WatchClient watch(at, 3s);
  auto paired = watch.pair(created.session.pairing_code);
  ASSERT_TRUE(paired && paired->status == 200);
  const std::string token = paired->body.value("watchToken", "");
  expect_next_event(desktop, "watch_paired", 3s);

  std::atomic<bool> stop{false}, filled{false};
  std::atomic<int> attacker_sessions{0};
  std::thread answering([&] {
    while (!stop) {
      auto e = desktop.receive_event(50ms);
      if (e && e->type == desktop_msg::kCommand) {
        (void)desktop.send(make_ack({e->command.command_id, "executed", std::nullopt, std::nullopt}));
      }
    }
  });
  std::thread attacker([&] {
    std::deque<std::unique_ptr<DesktopClient>> held;
    for (int i = 0; !stop; ++i) {
      // Every session it gets, it keeps open (the oldest only once it holds more than the relay
      // takes in all).
      auto d = std::make_unique<DesktopClient>(1s);
      if (d->connect(at, attacker_address(i % kAddresses)) && d->send(make_create_session())) {
        auto e = d->receive_event(1s);
        if (e && e->type == desktop_msg::kSessionCreated) {
          ++attacker_sessions;
          held.push_back(std::move(d));
          if (held.size() > kHeld) held.pop_front();
        }
      }
      // Once the relay is full, new sessions keep coming, far slower than the addresses may.
      if (filled) std::this_thread::sleep_for(10ms);
    }
  });
  for (auto until = Clock::now() + 8s; attacker_sessions < kConnections - 10 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  filled = true;

  Tally commands, pairings;
  std::thread pairing([&] {
    for (int i = 0; !stop; ++i) {
      ++pairings.tried;
      DesktopClient d(2s);
      if (d.connect(at, "127.3.0." + std::to_string(i % 250 + 1)) && d.send(make_create_session())) {
        auto e = d.receive_event(2s);
        if (e && e->type == desktop_msg::kSessionCreated) {
          auto r = WatchClient(at, 2s).pair(e->session.pairing_code);
          if (r && r->status == 200) ++pairings.served;
          (void)d.send(make_end_session());
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    auto r = watch.send(token, WatchCommand{2, "w" + std::to_string(commands.tried++), "NEXT_SLIDE"});
    if (r && r->status == 200) ++commands.served;
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  pairing.join();
  attacker.join();
  answering.join();

  std::printf("spread sessions: %d attacker sessions; watch commands served %d of %d, new pairings %d of %d\n",
              attacker_sessions.load(), commands.served.load(), commands.tried.load(), pairings.served.load(),
              pairings.tried.load());
  EXPECT_GE(attacker_sessions, kConnections - 10) << "the attack never filled the relay";
  EXPECT_GE(commands.served * 10, commands.tried * 9);
  EXPECT_GE(pairings.served * 10, pairings.tried * 9);
  EXPECT_GE(pairings.tried, 5);
}

}  // namespace
}  // namespace cuevane::relay
