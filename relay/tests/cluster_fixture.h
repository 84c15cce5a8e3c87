// Several real relay nodes sharing one real, password-protected Redis on loopback: the fixture of
// the cluster tests (normal operation, Redis faults, attacks through Redis).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/client/relay_clients.h"
#include "relay/tests/expect_event.h"
#include "relay/tests/redis_process.h"
#include "relay/tests/relay_process.h"

namespace cuevane::relay {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;

// The status of a pairing attempt made through `port` as if from `address` (behind a proxy).
inline int pair_from(std::uint16_t port, const std::string& address, const std::string& code) {
  std::string body = R"({"pairingCode":")" + code + R"("})";
  std::string request =
      "POST /v1/watch/pair HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nX-Forwarded-For: " + address +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out.size() > 12 ? std::atoi(out.substr(9, 3).c_str()) : 0;
}

inline WatchCommand cmd(std::string id) { return WatchCommand{2, std::move(id), "NEXT_SLIDE"}; }
inline Acknowledgement executed(std::string id) { return {std::move(id), "executed", std::nullopt, std::nullopt}; }

class RelayClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<testing::RedisProcess>(redis_options());
    ASSERT_EQ(redis_->start(), "");
  }
  // A password always: every node logs in.
  virtual testing::RedisOptions redis_options() const { return {"cluster-test-password", false}; }

  // What every node needs to use the shared Redis: its address, password and the cluster's secret.
  std::vector<std::string> store_flags() const {
    std::vector<std::string> flags{
        "--store", redis_->url(), "--cluster-secret-file",
        redis_->private_file("cluster-secret", "cluster-test-secret-0123456789abcdef-0123456789")};
    if (!redis_options().password.empty()) {
      flags.insert(flags.end(),
                   {"--store-password-file", redis_->private_file("redis-password", redis_options().password)});
    }
    if (redis_options().tls) flags.insert(flags.end(), {"--store-ca-file", redis_->ca_file()});
    return flags;
  }

  // Starts `n` nodes sharing the Redis server, each with `flags`. A node that does not start
  // stays in the list, unreachable, so the test fails on it rather than indexing past the end.
  void start_nodes(int n, std::vector<std::string> flags = {}) {
    auto store = store_flags();
    flags.insert(flags.end(), store.begin(), store.end());
    for (int i = 0; i < n; ++i) {
      nodes_.push_back(std::make_unique<testing::RelayProcess>());
      EXPECT_EQ(nodes_.back()->start(CUEVANE_RELAY_BINARY, flags), "");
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

  DesktopEvent next(DesktopClient& d, std::string_view type) { return expect_next_event(d, type, kWait); }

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
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw_body : r.error().text());
    if (r && r->status == 200) p.token = r->body.value("watchToken", "");
    EXPECT_EQ(next(*p.desktop, "watch_paired").session.session_id, p.session.session_id);
    return p;
  }

  std::future<Result<HttpReply>> send_async(int node, std::string token, WatchCommand c) {
    return std::async(std::launch::async,
                      [this, node, token = std::move(token), c = std::move(c)] { return watch(node)->send(token, c); });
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

  // Sends commands named `prefix`N through `watch_node` until one comes back executed, the desktop
  // answering whatever reaches it; every status the watch got on the way, the last one 200 unless
  // `within` passed first.
  std::vector<int> round_trip_eventually(Paired& p, int watch_node, const std::string& prefix,
                                         std::chrono::milliseconds within) {
    std::vector<int> statuses;
    auto until = std::chrono::steady_clock::now() + within;
    for (int n = 0; std::chrono::steady_clock::now() < until && (statuses.empty() || statuses.back() != 200); ++n) {
      std::string id = prefix + std::to_string(n);
      auto reply = send_async(watch_node, p.token, cmd(id));
      if (auto e = p.desktop->receive_event(300ms); e && e->type == "command") {
        EXPECT_TRUE(p.desktop->send(make_ack(executed(e->command.command_id))));
      }
      auto got = reply.get();
      statuses.push_back(got ? got->status : 0);
      if (statuses.back() != 200) std::this_thread::sleep_for(100ms);
    }
    return statuses;
  }

  std::unique_ptr<testing::RedisProcess> redis_;
  std::vector<std::unique_ptr<testing::RelayProcess>> nodes_;
};

}  // namespace cuevane::relay
