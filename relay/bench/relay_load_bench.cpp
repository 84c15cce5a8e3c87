// Load test for cuevane-relay on loopback: N desktops (WebSocket) and N paired watches (HTTP
// keep-alive). Runs twice in one go: against one relay process with its in-memory store, then
// against two nodes sharing a real redis-server, desktops on one node and watches on the other
// (every command and answer crosses nodes). Prints memory per session and per node, p50/p99
// command round trip at a steady command rate, and throughput with every watch sending back to
// back, side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/relay.h"
#include "relay/tests/redis_process.h"
#include "relay/tests/relay_process.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace cuevane::relay;

struct Stats {
  std::vector<double> latencies_ms;
  std::size_t errors = 0;
  bool recording = false;
};

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  explicit Desktop(net::io_context& io) : ws_(io) {}

  void start(tcp::endpoint ep, std::function<void(std::string)> on_code) {
    on_code_ = std::move(on_code);
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this(), ep](beast::error_code ec) {
      if (ec) return self->on_code_("");
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
      self->ws_.async_handshake("127.0.0.1:" + std::to_string(ep.port()), std::string(kDesktopPath),
                                [self](beast::error_code ec2) {
                                  if (ec2) return self->on_code_("");
                                  self->read();
                                  self->write(make_create_session());
                                });
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto msg = nlohmann::json::parse(beast::buffers_to_string(self->buf_.data()), nullptr, false);
      self->buf_.consume(self->buf_.size());
      std::string type = msg.value("type", "");
      if (type == desktop_msg::kSessionCreated) {
        self->on_code_(msg.value("pairingCode", ""));
      } else if (type == desktop_msg::kCommand) {
        self->write(make_ack(
            {msg.value("commandId", ""), std::string(cuevane::protocol::kExecuted), std::nullopt, std::nullopt}));
      }
      self->read();
    });
  }

  void write(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) flush();
  }

  void flush() {
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->flush();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::function<void(std::string)> on_code_;
};

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(net::io_context& io, Stats& stats, int index) : stream_(io), timer_(io), stats_(stats), index_(index) {}

  void pair(tcp::endpoint ep, std::string code, std::function<void(bool)> done) {
    stream_.async_connect(ep, [self = shared_from_this(), code, done](beast::error_code ec) {
      if (ec) return done(false);
      self->stream_.socket().set_option(tcp::no_delay(true), ec);
      self->exchange(std::string(kPairPath), nlohmann::json{{"pairingCode", code}}.dump(), "",
                     [self, done](bool ok, const nlohmann::json& body) {
                       self->token_ = body.value("watchToken", "");
                       done(ok && !self->token_.empty());
                     });
    });
  }

  // Sends one command every `period` (starting after a random offset) until `until`; with a
  // zero period, sends the next one as soon as the answer came.
  void run(Clock::duration period, Clock::duration offset, Clock::time_point until) {
    period_ = period;
    until_ = until;
    next_ = Clock::now() + offset;
    schedule();
  }

 private:
  void schedule() {
    if (Clock::now() >= until_) return;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->send();
    });
  }

  void send() {
    auto t0 = Clock::now();
    WatchCommand c{2, "b" + std::to_string(index_) + "." + std::to_string(seq_++ % 1000), "NEXT_SLIDE"};
    exchange(std::string(kCommandPath), command_to_json(c).dump(), token_,
             [self = shared_from_this(), t0](bool ok, const nlohmann::json&) {
               auto t1 = Clock::now();
               if (self->stats_.recording) {
                 if (ok) {
                   self->stats_.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                 } else {
                   ++self->stats_.errors;
                 }
               }
               self->next_ = self->period_.count() == 0 ? t1 : std::max(t1, self->next_ + self->period_);
               self->schedule();
             });
  }

  void exchange(std::string target, std::string body, const std::string& token,
                std::function<void(bool, const nlohmann::json&)> done) {
    req_ = {};
    req_.method(http::verb::post);
    req_.target(target);
    req_.version(11);
    req_.set(http::field::host, "relay");
    req_.set(http::field::content_type, "application/json");
    if (!token.empty()) req_.set(http::field::authorization, "Bearer " + token);
    req_.body() = std::move(body);
    req_.prepare_payload();
    http::async_write(stream_, req_, [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
      if (ec) return done(false, {});
      self->res_ = {};
      http::async_read(self->stream_, self->buf_, self->res_, [self, done](beast::error_code ec2, std::size_t) {
        if (ec2) return done(false, {});
        auto j = nlohmann::json::parse(self->res_.body(), nullptr, false);
        done(self->res_.result_int() == 200, j.is_object() ? j : nlohmann::json::object());
      });
    });
  }

  beast::tcp_stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  Stats& stats_;
  int index_;
  std::string token_;
  std::size_t seq_ = 0;
  Clock::duration period_{};
  Clock::time_point next_, until_;
};

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Redis's own count of the bytes it uses (from redis-cli, which comes with the server).
long redis_used_memory(std::uint16_t port) {
  std::string cmd = "redis-cli -p " + std::to_string(port) + " info memory";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[256];
  long used = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "used_memory:", 12) == 0) used = std::atol(line + 12);
  }
  pclose(p);
  return used;
}

struct Options {
  int sessions = 1000;
  double seconds = 4, throughput_seconds = 2, rate = 1.0;
};

struct Figures {
  bool ok = false;
  std::vector<long> rss_idle, rss_paired, rss_commanded;  // KiB per relay process
  double per_session_kib = 0;
  double per_session_commanded_kib = 0;  // after the steady phase: each session's answer record in use
  double steady_rate = 0, steady_p50 = 0, steady_p99 = 0;
  std::size_t steady_count = 0, errors = 0;
  double throughput = 0, burst_p50 = 0, burst_p99 = 0, cpu_us_per_command = 0;
};

// Desktops connect to `desktop_ep`, watches pair and send through `watch_ep`; `relays` are the
// relay processes whose memory and CPU count.
Figures measure(const Options& o, tcp::endpoint desktop_ep, tcp::endpoint watch_ep, const std::vector<pid_t>& relays) {
  Figures f;
  const int sessions = o.sessions;
  net::io_context io(1);
  Stats stats;
  for (auto pid : relays) f.rss_idle.push_back(rss_kib(pid));

  std::vector<std::shared_ptr<Desktop>> desktops;
  std::vector<std::string> codes(static_cast<std::size_t>(sessions));
  int created = 0;
  for (int i = 0; i < sessions; ++i) {
    desktops.push_back(std::make_shared<Desktop>(io));
    desktops.back()->start(desktop_ep, [&, i](std::string code) {
      codes[static_cast<std::size_t>(i)] = std::move(code);
      ++created;
    });
  }
  auto setup_deadline = Clock::now() + std::chrono::seconds(30);
  while (created < sessions && Clock::now() < setup_deadline) io.run_one_for(std::chrono::milliseconds(100));

  std::vector<std::shared_ptr<Watch>> watches;
  int paired = 0, pair_failed = 0;
  for (int i = 0; i < sessions; ++i) {
    watches.push_back(std::make_shared<Watch>(io, stats, i));
    watches.back()->pair(watch_ep, codes[static_cast<std::size_t>(i)], [&](bool ok) { ok ? ++paired : ++pair_failed; });
  }
  while (paired + pair_failed < sessions && Clock::now() < setup_deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  for (auto pid : relays) f.rss_paired.push_back(rss_kib(pid));
  if (paired != sessions) {
    std::cerr << "relay_load_bench: only " << created << " sessions and " << paired << " paired watches of " << sessions
              << "\n";
    return f;
  }

  auto run_phase = [&](Clock::duration period, double length) {
    stats.latencies_ms.clear();
    stats.errors = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length));
    std::mt19937 rng(7);
    for (auto& w : watches) {
      auto offset =
          period.count() == 0 ? Clock::duration{} : Clock::duration(rng() % static_cast<unsigned>(period.count()));
      w->run(period, offset, until);
    }
    // A short warm-up is not recorded.
    auto warm = start + std::min<Clock::duration>(std::chrono::milliseconds(500), (until - start) / 4);
    while (Clock::now() < warm) io.run_one_until(warm);
    stats.recording = true;
    auto recorded_from = Clock::now();
    while (Clock::now() < until) io.run_one_until(until);
    double recorded_s = std::chrono::duration<double>(Clock::now() - recorded_from).count();
    stats.recording = false;
    // Let the last answers arrive before the next phase.
    auto drain = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < drain) io.run_one_until(drain);
    return recorded_s;
  };

  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  double steady_s = run_phase(period, o.seconds);
  auto steady = stats.latencies_ms;
  f.errors = stats.errors;
  f.steady_count = steady.size();
  f.steady_rate = static_cast<double>(steady.size()) / steady_s;
  f.steady_p50 = percentile(steady, 0.50);
  f.steady_p99 = percentile(steady, 0.99);
  for (auto pid : relays) f.rss_commanded.push_back(rss_kib(pid));

  double cpu_before = 0;
  for (auto pid : relays) cpu_before += cpu_seconds(pid);
  double burst_s = run_phase(Clock::duration{}, o.throughput_seconds);
  double cpu_burst = -cpu_before;
  for (auto pid : relays) cpu_burst += cpu_seconds(pid);
  auto burst = stats.latencies_ms;
  f.errors += stats.errors;
  f.throughput = static_cast<double>(burst.size()) / burst_s;
  f.burst_p50 = percentile(burst, 0.50);
  f.burst_p99 = percentile(burst, 0.99);
  f.cpu_us_per_command = burst.empty() ? 0.0 : cpu_burst * 1e6 / static_cast<double>(burst.size());
  long grown = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) grown += f.rss_paired[i] - f.rss_idle[i];
  f.per_session_kib = static_cast<double>(grown) / sessions;
  long commanded = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) commanded += f.rss_commanded[i] - f.rss_idle[i];
  f.per_session_commanded_kib = static_cast<double>(commanded) / sessions;
  f.ok = !steady.empty() && !burst.empty();
  return f;
}

void print(const char* name, const Figures& f, double rate) {
  std::printf("  %s\n", name);
  for (std::size_t i = 0; i < f.rss_idle.size(); ++i) {
    std::printf("    node %zu memory: RSS %ld KiB idle, %ld KiB with sessions and watches paired\n", i + 1,
                f.rss_idle[i], f.rss_paired[i]);
  }
  std::printf("    memory per session (all nodes): %.1f KiB; %.1f KiB after the steady phase's commands\n",
              f.per_session_kib, f.per_session_commanded_kib);
  std::printf("    steady %.0f cmd/s (%.1f per session): %zu round trips, p50 %.2f ms, p99 %.2f ms\n", f.steady_rate,
              rate, f.steady_count, f.steady_p50, f.steady_p99);
  std::printf("    saturated (every watch back to back): throughput %.0f cmd/s, p50 %.2f ms, p99 %.2f ms\n",
              f.throughput, f.burst_p50, f.burst_p99);
  std::printf("    relay CPU per command (saturated phase, all nodes): %.1f us; errors %zu\n", f.cpu_us_per_command,
              f.errors);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string threads = "2";
  bool cluster = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--single-only") {
      cluster = false;
      continue;
    }
    if (i + 1 >= argc) a = "";
    if (a == "--sessions")
      o.sessions = std::stoi(argv[++i]);
    else if (a == "--seconds")
      o.seconds = std::stod(argv[++i]);
    else if (a == "--throughput-seconds")
      o.throughput_seconds = std::stod(argv[++i]);
    else if (a == "--rate")
      o.rate = std::stod(argv[++i]);
    else if (a == "--threads")
      threads = argv[++i];
    else {
      std::cerr
          << "usage: relay_load_bench [--sessions N] [--seconds S] [--throughput-seconds S] [--rate PER_SESSION_PER_S] "
             "[--threads N] [--single-only]\n";
      return 2;
    }
  }
  // Two sockets per session on each side.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const std::vector<std::string> flags{"--threads", threads, "--max-sessions", "100000", "--command-timeout", "30",
                                       // every simulated client shares one loopback address
                                       "--max-sessions-per-address", "500000", "--session-creations-per-address",
                                       "10000000", "--max-connections-per-address", "10000000"};
  auto endpoint = [](std::uint16_t port) { return tcp::endpoint(net::ip::make_address("127.0.0.1"), port); };

  Figures single;
  {
    cuevane::relay::testing::RelayProcess relay;
    if (auto err = relay.start(CUEVANE_RELAY_BINARY, flags); !err.empty()) {
      std::cerr << "relay_load_bench: " << err << "\n";
      return 1;
    }
    single = measure(o, endpoint(relay.port()), endpoint(relay.port()), {relay.pid()});
    relay.stop();
  }

  Figures two;
  double redis_per_session = 0;
  if (cluster) {
    cuevane::relay::testing::RedisProcess redis;
    if (auto err = redis.start(); !err.empty()) {
      std::cerr << "relay_load_bench: " << err << "\n";
      return 1;
    }
    auto shared = flags;
    shared.insert(shared.end(), {"--store", redis.url(), "--cluster-secret-file",
                                 redis.private_file("cluster-secret", "relay-load-bench-cluster-secret-0123456789")});
    cuevane::relay::testing::RelayProcess a, b;
    for (auto* node : {&a, &b}) {
      if (auto err = node->start(CUEVANE_RELAY_BINARY, shared); !err.empty()) {
        std::cerr << "relay_load_bench: " << err << "\n";
        return 1;
      }
    }
    long redis_before = redis_used_memory(redis.port());
    two = measure(o, endpoint(b.port()), endpoint(a.port()), {a.pid(), b.pid()});
    redis_per_session = static_cast<double>(redis_used_memory(redis.port()) - redis_before) / o.sessions;
    a.stop();
    b.stop();
  }

  std::printf(
      "relay_load_bench: %d concurrent sessions (desktop WebSocket + paired watch keep-alive), relay --threads %s, "
      "%s build (compare figures from an optimised build; a debug build of Asio/Beast is several times slower); "
      "machine load average %s\n",
      o.sessions, threads.c_str(), CUEVANE_BUILD_TYPE, load_average().c_str());
  print("one node, sessions in memory:", single, o.rate);
  if (cluster) {
    print("two nodes sharing Redis, watches on node 1, desktops on node 2 (every command crosses nodes):", two, o.rate);
    std::printf("    Redis memory per session: %.0f bytes\n", redis_per_session);
    std::printf("  cross-node throughput is %.0f %% of the single node's\n",
                single.throughput > 0 ? 100.0 * two.throughput / single.throughput : 0.0);
  }
  std::printf(
      "{\"type\":\"relay_load_bench\",\"sessions\":%d,\"memoryPerSessionKiB\":%.1f,\"steadyP50Ms\":%.3f,"
      "\"steadyP99Ms\":%.3f,\"throughputPerSecond\":%.0f,\"saturatedP99Ms\":%.3f,\"errors\":%zu",
      o.sessions, single.per_session_kib, single.steady_p50, single.steady_p99, single.throughput, single.burst_p99,
      single.errors);
  if (cluster) {
    std::printf(
        ",\"cluster\":{\"memoryPerNodeKiB\":[%ld,%ld],\"steadyP50Ms\":%.3f,\"steadyP99Ms\":%.3f,"
        "\"throughputPerSecond\":%.0f,\"saturatedP99Ms\":%.3f,\"errors\":%zu}",
        two.rss_paired[0], two.rss_paired[1], two.steady_p50, two.steady_p99, two.throughput, two.burst_p99,
        two.errors);
  }
  std::printf("}\n");
  std::fflush(stdout);
  // Failed round trips are printed, not fatal: on an overloaded machine a debug build may time
  // out. Only a run where nothing came back at all fails.
  return single.ok && (!cluster || two.ok) ? 0 : 1;
}
