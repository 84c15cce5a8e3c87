// One client floods the real relay with sessions, then with idle connections; a desktop from
// another address still gets its session within a second, during the flood and after it.
#include <atomic>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/relay.h"
#include "relay/tests/relay_process.h"

namespace cuevane::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Where a client appears to come from: the socket's source address, or (behind a trusted
// proxy) the X-Forwarded-For header the proxy sets.
struct Origin {
  std::string source = "127.0.0.1";
  std::string forwarded_for;
};

// A blocking desktop whose every step is bounded by socket timeouts.
class Desktop {
 public:
  bool open(std::uint16_t port, const Origin& origin) {
    try {
      auto& s = ws_.next_layer();
      s.open(tcp::v4());
      s.bind(tcp::endpoint(net::ip::make_address(origin.source), 0));
      timeval tv{3, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      std::string xff = origin.forwarded_for;
      ws_.set_option(websocket::stream_base::decorator([xff](websocket::request_type& req) {
        if (!xff.empty()) req.set("X-Forwarded-For", xff);
      }));
      ws_.handshake("relay", std::string(kDesktopPath));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The type of the answer to create_session ("error:<code>" for errors), empty on failure.
  std::string create_session() {
    try {
      ws_.write(net::buffer(make_create_session()));
      for (;;) {
        beast::flat_buffer buf;
        ws_.read(buf);
        auto e = parse_desktop_event(beast::buffers_to_string(buf.data()));
        if (!e) return "";
        if (e->type == desktop_msg::kError) return "error:" + e->code;
        if (e->type == desktop_msg::kSessionCreated) return e->type;
      }
    } catch (const std::exception&) {
      return "";
    }
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

struct Setup {
  const char* name;
  std::vector<std::string> flags;
  Origin attacker;
  Origin legitimate;
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

class RelayFloodTest : public ::testing::TestWithParam<Setup> {
 protected:
  static void SetUpTestSuite() {
    // The flood needs more sockets than the usual soft limit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  void start() {
    std::vector<std::string> flags{"--max-sessions",           "200", "--max-connections", "400",
                                   "--unpaired-resume-window", "0.5"};
    flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
    ASSERT_EQ(relay_.start(CUEVANE_RELAY_BINARY, flags), "");
  }

  // A legitimate desktop connects and creates a session; how long that took.
  std::chrono::milliseconds legitimate_session() {
    auto t0 = std::chrono::steady_clock::now();
    Desktop d;
    EXPECT_TRUE(d.open(relay_.port(), GetParam().legitimate));
    EXPECT_EQ(d.create_session(), "session_created");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  testing::RelayProcess relay_;
};

TEST_P(RelayFloodTest, SessionFloodFromOneAddressLeavesRoomForOthers) {
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> attacker_sessions{0}, refused{0}, attempts{0};
  std::thread attacker([&] {
    // Keeps half of its sessions' connections open and drops the rest at once, so both live
    // and orphaned sessions pile up as far as the relay lets them; it goes on at least until
    // the relay refused it.
    std::vector<std::unique_ptr<Desktop>> held;
    while ((!stop || refused == 0) && attempts < 600) {
      ++attempts;
      auto d = std::make_unique<Desktop>();
      if (!d->open(relay_.port(), GetParam().attacker)) continue;
      auto answer = d->create_session();
      if (answer == "session_created") ++attacker_sessions;
      if (answer == "error:capacity") ++refused;
      if (attempts % 2 == 0) held.push_back(std::move(d));
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(legitimate_session(), 1s) << "during the flood, round " << i;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  attacker.join();
  // The attacker got no more than its address's share, far from the relay's 200.
  EXPECT_GT(refused, 0);
  EXPECT_GT(attacker_sessions, 0);
  EXPECT_LE(attacker_sessions, 50);
  std::this_thread::sleep_for(700ms);  // the orphans' short resume window passes
  for (int i = 0; i < 3; ++i) EXPECT_LT(legitimate_session(), 1s) << "after the flood, round " << i;
}

TEST_P(RelayFloodTest, IdleConnectionFloodFromOneAddressLeavesRoomForOthers) {
  if (!GetParam().attacker.forwarded_for.empty()) GTEST_SKIP() << "a proxy holds its clients' idle connections";
  start();
  // Far more idle connections than the relay takes in total: one address gets its share, the
  // rest are closed as they arrive.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  net::io_context io;
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    s->bind(tcp::endpoint(net::ip::make_address(GetParam().attacker.source), 0), ec);
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay_.port()), ec);
    if (!ec) idle.push_back(std::move(s));
    if (i % 250 == 0) {
      EXPECT_LT(legitimate_session(), 1s) << "during the flood, after " << i << " connections";
    }
  }
  EXPECT_LT(legitimate_session(), 1s) << "with the flood standing";
  idle.clear();
  EXPECT_LT(legitimate_session(), 1s) << "after the flood";
}

TEST(RelayFullOfIdleConnections, GivesWayToANewcomer) {
  // Idle connections from many addresses (one address here, with its own limit lifted) fill the
  // whole relay; the longest idle ones are closed as newcomers arrive.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  testing::RelayProcess relay;
  ASSERT_EQ(relay.start(CUEVANE_RELAY_BINARY, {"--max-connections", "100", "--max-connections-per-address", "100000"}),
            "");
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()), ec);
    if (!ec) idle.push_back(std::move(s));
  }
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Desktop d;
    ASSERT_TRUE(d.open(relay.port(), Origin{"127.0.0.2", ""})) << "round " << round;
    EXPECT_EQ(d.create_session(), "session_created");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(ByAddress, RelayFloodTest,
                         ::testing::Values(Setup{"Direct", {}, Origin{"127.0.0.1", ""}, Origin{"127.0.0.2", ""}},
                                           Setup{"BehindProxy",
                                                 {"--trust-forwarded-for"},
                                                 Origin{"127.0.0.1", "198.51.100.1, 203.0.113.9"},
                                                 Origin{"127.0.0.1", "2001:db8:7:7::1"}}),
                         [](const ::testing::TestParamInfo<Setup>& setup) { return std::string(setup.param.name); });

}  // namespace
}  // namespace cuevane::relay
