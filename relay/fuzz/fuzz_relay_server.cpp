// The whole relay in this process, on loopback, driven by a script read from the input: raw HTTP
// connections (with headers and chunked trailers far beyond the relay's limits, too), desktops on
// WebSockets (well-formed messages, fuzzed text and raw frame bytes), watches pairing, sending
// commands and leaving, desktops answering, dropping and resuming. After each input every
// session ends and the relay must still answer its health check, and no handler may have thrown
// (the relay survives that, but it is a fault all the same).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/error_codes.h"
#include "protocol/relay.h"
#include "relay/admission.h"
#include "relay/attempt_limiter.h"
#include "relay/config.h"
#include "relay/faults.h"
#include "relay/memory_session_store.h"
#include "relay/server.h"
#include "relay/session.h"

using namespace cuevane::relay;
using namespace std::chrono_literals;

namespace {

// The relay, started once for the whole run.
struct Relay {
  RelayConfig config;
  boost::asio::io_context io{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<MemorySessionStore> store;
  std::unique_ptr<AttemptLimiter> limiter;
  std::unique_ptr<Admission> admission;
  std::unique_ptr<RelayContext> ctx;
  std::unique_ptr<RelayServer> server;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  Relay() {
    config.port = 0;
    config.request_timeout = 300ms;
    config.command_timeout = 200ms;
    config.resume_window = 100ms;
    config.unpaired_resume_window = 50ms;
    config.max_body = 512;
    config.max_message = 2048;
    config.max_sessions = 64;
    config.max_pending_commands = 4;
    config.pair_attempts = 1'000'000;
    config.pair_failures_global = 1'000'000'000;
    store = std::make_unique<MemorySessionStore>(config.max_sessions);
    limiter = std::make_unique<AttemptLimiter>(config.pair_attempts, config.pair_failures_global, config.pair_window);
    // Every input comes from one address: generous limits keep later inputs from being refused.
    admission = std::make_unique<Admission>(AdmissionLimits{4096, 4096, 1'000'000, 1'000'000'000, 1ms});
    ctx = std::make_unique<RelayContext>(RelayContext{config, io, *store, *limiter, *admission});
    server = std::make_unique<RelayServer>(*ctx);
    auto bound = server->listen();
    if (!bound) {
      std::fprintf(stderr, "fuzz_relay_server: %s\n", bound.error().text().c_str());
      std::abort();
    }
    port = bound->port();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { run_contained(io); });
  }
};

Relay& relay() {
  static Relay* r = new Relay();  // lives for the whole process; its threads never stop
  return *r;
}

int connect_relay() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay().port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Waits at most `wait` for bytes, then takes what is there: 1 when some arrived, 0 when none did
// in time, -1 once the peer closed.
int read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
  int got = 0;
  for (;;) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return got;
    into.append(buf, static_cast<std::size_t>(n));
    got = 1;
    if (into.size() > (1u << 20)) return 1;
  }
}

// Everything until the relay closes, or stops sending for `quiet`.
std::string read_until_closed(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  while (read_some(fd, out, quiet) == 1 && out.size() < 65536) {
  }
  return out;
}

std::string http(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& token = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: relay\r\n";
  if (path != kCommandPath) r += "Connection: close\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// A masked client frame.
std::string ws_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// What the script learned from the relay, to build the next well-formed step.
struct Facts {
  std::string code, session_id, resume_token, watch_token;
  std::vector<std::string> commands;  // ids the desktops were sent, not yet answered
};

struct Desktop {
  int fd = -1;
  std::string in;  // unparsed bytes from the relay

  bool open() {
    fd = connect_relay();
    if (fd < 0) return false;
    send_all(fd,
             "GET /v1/desktop HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      if (read_some(fd, head, 500ms) != 1) break;
    }
    auto end = head.find("\r\n\r\n");
    if (head.rfind("HTTP/1.1 101", 0) != 0 || end == std::string::npos) {
      drop();
      return false;
    }
    in = head.substr(end + 4);
    return true;
  }
  void drop() {
    if (fd >= 0) close(fd);
    fd = -1;
    in.clear();
  }
  void text(const std::string& s) {
    if (fd >= 0) send_all(fd, ws_frame(1, s));
  }
  // Reads server frames for `wait` and notes what they tell.
  void pump(Facts& facts, std::chrono::milliseconds wait) {
    if (fd < 0) return;
    // Closed or not, what the relay sent is read below.
    (void)read_some(fd, in, wait);
    for (;;) {
      if (in.size() < 2) return;
      std::size_t len = static_cast<std::uint8_t>(in[1]) & 0x7f, off = 2;
      if (len == 126) {
        if (in.size() < 4) return;
        len = (static_cast<std::uint8_t>(in[2]) << 8) | static_cast<std::uint8_t>(in[3]);
        off = 4;
      } else if (len == 127) {
        drop();  // the relay never sends that much; treat it as the end
        return;
      }
      if (in.size() < off + len) return;
      std::uint8_t opcode = static_cast<std::uint8_t>(in[0]) & 0x0f;
      std::string payload = in.substr(off, len);
      in.erase(0, off + len);
      if (opcode == 9) send_all(fd, ws_frame(10, payload));  // answer pings
      if (opcode != 1) continue;
      auto e = parse_desktop_event(payload);
      if (!e) continue;
      if (e->type == desktop_msg::kSessionCreated) {
        facts.code = e->session.pairing_code;
        facts.session_id = e->session.session_id;
        facts.resume_token = e->session.resume_token;
      } else if (e->type == desktop_msg::kCommand) {
        facts.commands.push_back(e->command.command_id);
      }
    }
  }
};

// The input, read as a script.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string bytes() {
    std::size_t n = std::min<std::size_t>(byte(), static_cast<std::size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A request with a header or a trailer of up to about 256 KiB: `unit` repeated, as one field
// or as many. The relay must answer 431 (or close) and hold no more than its limit.
std::string oversized_request(std::uint8_t shape, std::uint8_t size, std::string unit) {
  if (unit.empty()) unit = "a";
  std::size_t target = 1 + static_cast<std::size_t>(size) * ((shape & 1) ? 1024 : 64);
  std::string value;
  while (value.size() < target) value += unit;
  std::string fields;
  if (shape & 2) {
    fields = "X-Long: " + value + "\r\n";
  } else {
    for (std::size_t i = 0; i < value.size(); i += 1000) {
      fields += "X-F" + std::to_string(i) + ": " + value.substr(i, 1000) + "\r\n";
    }
  }
  const std::string body = R"({"pairingCode":"000000"})";
  std::string r = "POST " + std::string(kPairPath) + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n";
  if (shape & 4) return r + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  return r + "Transfer-Encoding: chunked\r\n\r\n" + size_line + body + "\r\n0\r\n" + fields + "\r\n";
}

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void health_check() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = connect_relay();
    if (fd < 0) continue;
    send_all(fd, "GET /v1/health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    std::string out = read_until_closed(fd, 2s);
    close(fd);
    if (out.rfind("HTTP/1.1 200", 0) == 0 && out.find("{\"status\":\"ok\"}") != std::string::npos) return;
  }
  std::fprintf(stderr, "fuzz_relay_server: the relay no longer answers its health check\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& r = relay();
  Script s(data, size);
  Facts facts;
  Desktop desktops[2];
  std::vector<int> waiting;  // watch requests still open
  for (int steps = 0; !s.done() && steps < 32; ++steps) {
    std::uint8_t op = s.byte();
    Desktop& d = desktops[(op >> 4) & 1];
    switch (op % 12) {
      case 0: {  // raw HTTP on a fresh connection, or a request with an oversized header or trailer
        int fd = connect_relay();
        if (fd < 0) break;
        if (op & 0x20) {
          std::uint8_t shape = s.byte();
          std::uint8_t size = s.byte();
          send_all(fd, oversized_request(shape, size, s.bytes()));
        } else {
          send_all(fd, s.bytes());
        }
        shutdown(fd, SHUT_WR);
        // An upgraded connection stays open: give up once it is quiet.
        (void)read_until_closed(fd, 150ms);
        close(fd);
        break;
      }
      case 1:
        if (d.fd < 0) d.open();
        break;
      case 2:  // fuzzed text message
        d.text(s.bytes());
        d.pump(facts, 5ms);
        break;
      case 3:
        d.text(make_create_session());
        d.pump(facts, 30ms);
        break;
      case 4: {  // a watch pairs, with the code the relay gave or a guessed one
        std::string code = (s.byte() & 1) || facts.code.empty() ? s.bytes() : facts.code;
        int fd = connect_relay();
        if (fd < 0) break;
        send_all(fd, http("POST", std::string(kPairPath), "{\"pairingCode\":" + json_string(code) + "}"));
        std::string out = read_until_closed(fd, 400ms);
        close(fd);
        auto body = out.find("\r\n\r\n");
        if (body != std::string::npos) {
          auto j = nlohmann::json::parse(out.substr(body + 4), nullptr, false);
          if (j.is_object() && j.contains("watchToken") && j["watchToken"].is_string())
            facts.watch_token = j["watchToken"];
        }
        break;
      }
      case 5: {  // a command, left waiting for its answer
        std::uint8_t b = s.byte();
        std::string id = "c" + std::to_string(b % 16);
        const char* names[] = {"NEXT_SLIDE", "PREVIOUS_SLIDE", "END_PRESENTATION", "START_PRESENTATION",
                               "TOGGLE_BLACK_SCREEN"};
        std::string body = "{\"protocolVersion\":" + std::to_string(1 + (b >> 7)) + ",\"commandId\":\"" + id +
                           "\",\"command\":\"" + names[(b >> 4) % 5] + "\"}";
        std::string token = (b & 0x08) ? s.bytes() : facts.watch_token;
        int fd = connect_relay();
        if (fd < 0) break;
        send_all(fd, http("POST", std::string(kCommandPath), body, token));
        waiting.push_back(fd);
        d.pump(facts, 10ms);
        break;
      }
      case 6: {  // the desktop answers what it was sent
        d.pump(facts, 10ms);
        std::uint8_t b = s.byte();
        for (const auto& id : facts.commands) {
          Acknowledgement ack{id, std::string((b & 1) ? cuevane::protocol::kExecuted : cuevane::protocol::kFailed),
                              std::nullopt, std::nullopt};
          if (b & 2) ack.error_code = std::string(cuevane::protocol::kPresentationEnded.name);
          if (b & 4) ack.message = s.bytes();
          d.text(make_ack(ack));
        }
        facts.commands.clear();
        break;
      }
      case 7:  // raw bytes after the handshake: frames of any shape
        if (d.fd >= 0) send_all(d.fd, s.bytes());
        d.pump(facts, 5ms);
        break;
      case 8:
        d.text(make_resume_session(facts.session_id, (s.byte() & 1) ? s.bytes() : facts.resume_token));
        d.pump(facts, 20ms);
        break;
      case 9:
        d.drop();
        break;
      case 10: {
        int fd = connect_relay();
        if (fd < 0) break;
        send_all(fd, http("POST", std::string(kLeavePath), "{}", facts.watch_token));
        (void)read_until_closed(fd, 400ms);
        close(fd);
        break;
      }
      case 11:
        d.text((s.byte() & 1) ? make_end_session() : make_ping());
        d.pump(facts, 10ms);
        break;
    }
  }
  for (auto& d : desktops) d.drop();
  for (int fd : waiting) close(fd);
  // Nothing carries over to the next input.
  for (auto& session : r.store->all()) session->end(std::string(end_reason::kShutdown));
  health_check();
  if (auto faults = faults_so_far(); faults != 0) {
    std::fprintf(stderr, "fuzz_relay_server: %llu handler(s) threw\n", static_cast<unsigned long long>(faults));
    std::abort();
  }
  return 0;
}
