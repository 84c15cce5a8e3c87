// The real relay on loopback, driven by a desktop WebSocket client and watch HTTP clients.
#include <future>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "relay/client/relay_clients.h"
#include "relay/tests/expect_event.h"
#include "relay/tests/relay_process.h"

namespace cuevane::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 5s;

// Sends raw bytes (from `source`, a loopback address) and returns everything the relay answers
// until it closes or goes quiet.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one and fixes just the source address. On Linux
  // the whole 127 block is loopback, which lets one test call from a second address as another
  // client.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Neither reading nor writing blocks for more than 3 s at a stretch. A read that times out
  // returns -1 and ends the loop below just as a close does, so a test that cares about the
  // difference has to measure the time.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The relay may answer and close before it read everything (an oversized request).
    for (std::size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a socket the relay has closed into an error; without it
      // SIGPIPE would end the test process. The loop then stops sending, but the answer is still
      // read.
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && out.find("Connection: close") == std::string::npos) {
        // A kept-alive answer is complete once its body arrived.
        auto head = out.find("\r\n\r\n");
        auto cl = out.find("Content-Length: ");
        // Complete means the head, the 4 bytes of the blank line and the announced body: with the
        // blank line found at 100 and a length of 20, that is 124 bytes. Without this check a
        // kept-alive connection would hold the read until its 3 s timeout.
        if (cl != std::string::npos && out.size() >= head + 4 + std::stoul(out.substr(cl + 16))) break;
      }
    }
  }
  close(fd);
  return out;
}

// In "HTTP/1.1 200 OK" the status takes positions 9 to 11. An empty or cut-off response gives 0,
// which equals no expected status, so a failed exchange shows up as a mismatch.
int status_of(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.substr(9, 3).c_str()) : 0;
}
json body_of(const std::string& response) {
  auto head = response.find("\r\n\r\n");
  return head == std::string::npos ? json() : json::parse(response.substr(head + 4), nullptr, false);
}

// Connection: close makes the end of the stream mark the end of the answer for raw_exchange. Each
// extra header has to bring its own line end, since the next header follows directly.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

WatchCommand cmd(std::string id, std::string command = "NEXT_SLIDE", int version = 2) {
  return WatchCommand{version, std::move(id), std::move(command)};
}

// One relay process for each test, with the flags that test needs. start has to come before
// desktop, watch or paired, because it fills address_ with the port the relay got.
class RelayServerTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& flags = {}) {
    auto err = relay_.start(CUEVANE_RELAY_BINARY, flags);
    ASSERT_EQ(err, "");
    address_ = RelayAddress{"127.0.0.1", relay_.port()};
  }

  std::unique_ptr<DesktopClient> desktop() {
    auto d = std::make_unique<DesktopClient>(kWait);
    auto r = d->connect(address_);
    EXPECT_TRUE(r) << r.error();
    return d;
  }

  std::unique_ptr<WatchClient> watch() { return std::make_unique<WatchClient>(address_, 10s); }

  // The next event, which must be of `type`.
  DesktopEvent next(DesktopClient& d, std::string_view type) { return expect_next_event(d, type, kWait); }

  SessionInfo create_session(DesktopClient& d) {
    EXPECT_TRUE(d.send(make_create_session()));
    return next(d, "session_created").session;
  }

  // A desktop with a session and a paired watch; the token is the watch's.
  struct Paired {
    std::unique_ptr<DesktopClient> desktop;
    SessionInfo session;
    std::string token;
  };
  // Creates the session, pairs a watch with its code and takes the watch_paired event off the
  // desktop's connection, so the next event a test reads is one it caused itself. If pairing
  // fails, token stays empty and the failure is already reported.
  Paired paired() {
    Paired p;
    p.desktop = desktop();
    p.session = create_session(*p.desktop);
    auto r = watch()->pair(p.session.pairing_code);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw_body : r.error().text());
    if (r && r->status == 200) p.token = r->body.value("watchToken", "");
    auto e = next(*p.desktop, "watch_paired");
    EXPECT_EQ(e.session.session_id, p.session.session_id);
    return p;
  }

  // A command request returns when it is answered, so it needs its own thread while the test plays
  // the desktop and sends the ack. Token and command are moved into the task and do not depend on
  // the caller's variables; the fixture must outlive it.
  std::future<Result<HttpReply>> send_async(std::string token, WatchCommand c) {
    return std::async(std::launch::async,
                      [this, token = std::move(token), c = std::move(c)] { return watch()->send(token, c); });
  }

  testing::RelayProcess relay_;
  RelayAddress address_;
};

TEST_F(RelayServerTest, PairedWatchCommandReachesDesktopAndItsAckReturns) {
  start();
  auto p = paired();
  EXPECT_EQ(p.session.pairing_code.size(), 6u);
  EXPECT_GE(p.session.resume_token.size(), 22u);  // >= 128 bits in base64url
  auto now = unix_millis_now();
  EXPECT_GT(p.session.pairing_code_expires_at, now);
  EXPECT_GT(p.session.expires_at, p.session.pairing_code_expires_at);
  ASSERT_FALSE(p.token.empty());

  struct Case {
    WatchCommand command;
    Acknowledgement ack;
    const char* result;
  };
  // The result letter depends on the ack and on the version of the command: PRESENTATION_ENDED
  // gives X to a version 2 command but D to a version 1 command, and a failure without an error
  // code gives D in version 2 as well.
  const Case cases[] = {
      {cmd("a1", "NEXT_SLIDE", 1), {"a1", "executed", std::nullopt, std::nullopt}, "E"},
      {cmd("a2", "START_PRESENTATION", 2), {"a2", "failed", "PRESENTATION_ENDED", "The presentation ended."}, "X"},
      {cmd("a3", "END_PRESENTATION", 1), {"a3", "failed", "PRESENTATION_ENDED", std::nullopt}, "D"},
      {cmd("a4", "TOGGLE_BLACK_SCREEN", 2), {"a4", "failed", std::nullopt, "No target."}, "D"},
  };
  for (const auto& c : cases) {
    auto reply = send_async(p.token, c.command);
    auto e = next(*p.desktop, "command");
    EXPECT_EQ(e.session.session_id, p.session.session_id);
    EXPECT_EQ(e.command.command_id, c.command.command_id);
    EXPECT_EQ(e.command.command, c.command.command);
    EXPECT_EQ(e.command.protocol_version, c.command.protocol_version);
    EXPECT_GE(e.at, now);
    ASSERT_TRUE(p.desktop->send(make_ack(c.ack)));
    auto r = reply.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200) << r->raw_body;
    EXPECT_EQ(r->body.value("commandId", ""), c.command.command_id);
    EXPECT_EQ(r->body.value("status", ""), c.ack.status);
    EXPECT_EQ(r->body.value("result", ""), c.result);
    EXPECT_EQ(r->body.contains("errorCode"), c.ack.error_code.has_value());
    if (c.ack.message) {
      EXPECT_EQ(r->body.value("message", ""), *c.ack.message);
    }
  }
  // Secrets never reach the log, not even when the session ends.
  ASSERT_TRUE(p.desktop->send(make_end_session()));
  next(*p.desktop, "session_ended");
  relay_.stop();
  auto log = relay_.stderr_text();
  // Shows that the log was captured; with an empty text the search for secrets would pass without
  // proving anything.
  EXPECT_NE(log.find("listening"), std::string::npos);
  // A watch token is the session id, a dot and a secret. The last entry is the secret half alone,
  // so a log line that prints just that part is found too.
  for (const auto& secret :
       {p.session.pairing_code, p.session.resume_token, p.token, p.token.substr(p.token.find('.') + 1)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "logged a secret";
  }
}

// After a timeout of 0.3 s the watch gets 504, and what a repeat gets depends on whether an ack
// came in late. t1 has one and is answered without the desktop; t2 has none, so it is sent out
// anew and waits for a fresh ack.
TEST_F(RelayServerTest, CommandTimesOutWhenTheDesktopIsSilentAndALateAckIsRefused) {
  start({"--command-timeout", "0.3"});
  auto p = paired();
  auto t0 = std::chrono::steady_clock::now();
  auto r = watch()->send(p.token, cmd("t1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body.value("error", ""), "desktop_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  next(*p.desktop, "command");
  ASSERT_TRUE(p.desktop->send(make_ack({"t1", "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(next(*p.desktop, "error").code, "unknown_command");
  // Sent again after its timeout, the command gets the late answer: the desktop ran it once.
  auto again = watch()->send(p.token, cmd("t1"));
  EXPECT_EQ(again->status, 200) << again->raw_body;
  EXPECT_EQ(again->body.value("status", ""), "executed");
  // One that timed out with no answer at all goes to the desktop again.
  EXPECT_EQ(watch()->send(p.token, cmd("t2"))->status, 504);
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "t2");
  auto retry = send_async(p.token, cmd("t2"));
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "t2");
  ASSERT_TRUE(p.desktop->send(make_ack({"t2", "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(retry.get()->status, 200);
}

// A repeat is recognised by id and command together. While the first request waits, a repeat makes
// it end with 409 and inherits the wait; once there is an answer, repeats get that answer back
// without the desktop seeing them.
TEST_F(RelayServerTest, ACommandSentAgainIsAnsweredAsBeforeAndRunsOnce) {
  start();
  auto p = paired();
  auto first = send_async(p.token, cmd("a1"));
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "a1");
  // Sent again while it waits (the first request's connection may be gone): the repeat takes the
  // wait over, and the desktop hears of it once.
  auto repeat = send_async(p.token, cmd("a1"));
  auto superseded = first.get();
  ASSERT_TRUE(superseded) << superseded.error();
  EXPECT_EQ(superseded->status, 409);
  ASSERT_TRUE(p.desktop->send(make_ack({"a1", "failed", std::nullopt, "<b>No deck</b> is open."})));
  auto answered = repeat.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200);
  // After the answer, repeats get the recorded answer, in the repeat's protocol version.
  for (int version : {2, 1}) {
    auto r = watch()->send(p.token, WatchCommand{version, "a1", "NEXT_SLIDE"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200) << r->raw_body;
    EXPECT_EQ(r->body.value("status", ""), "failed");
    EXPECT_EQ(r->body.value("message", ""), "<b>No deck</b> is open.");
    EXPECT_EQ(r->body.value("result", ""), "D");
  }
  // A used id with another command is a new command; the desktop's next command proves that no
  // repeat reached it.
  auto other = send_async(p.token, cmd("a1", "PREVIOUS_SLIDE"));
  auto e = next(*p.desktop, "command");
  EXPECT_EQ(e.command.command_id, "a1");
  EXPECT_EQ(e.command.command, "PREVIOUS_SLIDE");
  ASSERT_TRUE(p.desktop->send(make_ack({"a1", "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(other.get()->body.value("status", ""), "executed");
}

// A dropped connection does not end the session: within the resume window the relay holds its
// commands and hands them to the desktop that resumes with the session id and the resume token.
TEST_F(RelayServerTest, DesktopResumesAfterANetworkDropAndGetsTheCommandsThatWaited) {
  start();
  auto p = paired();
  p.desktop->drop();
  auto reply = send_async(p.token, cmd("r1", "PREVIOUS_SLIDE"));
  std::this_thread::sleep_for(100ms);  // the command now waits for a desktop

  auto d = desktop();
  ASSERT_TRUE(d->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  auto resumed = next(*d, "session_resumed");
  EXPECT_EQ(resumed.session.session_id, p.session.session_id);
  EXPECT_TRUE(resumed.session.watch_paired);
  EXPECT_EQ(resumed.session.expires_at, p.session.expires_at);
  EXPECT_EQ(resumed.session.pairing_code, "");  // already used
  auto e = next(*d, "command");
  EXPECT_EQ(e.command.command_id, "r1");
  ASSERT_TRUE(d->send(make_ack({"r1", "executed", std::nullopt, std::nullopt})));
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200) << r->raw_body;

  // A second connection resuming takes the session over; the first is told.
  auto d2 = desktop();
  ASSERT_TRUE(d2->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  next(*d2, "session_resumed");
  EXPECT_EQ(next(*d, "session_ended").reason, "resumed_elsewhere");
}

// The relay runs twice, first without the flag and then with it. The URL is sent both on creating
// and on resuming a session, with its trailing slash cut off.
TEST_F(RelayServerTest, DesktopsHearWherePhonesReachTheRelayWhenItIsSet) {
  start();
  auto plain = desktop();
  EXPECT_EQ(create_session(*plain).public_url, "");
  relay_.stop();
  start({"--public-url", "https://relay.example.org/cuevane/"});
  auto d = desktop();
  auto created = create_session(*d);
  EXPECT_EQ(created.public_url, "https://relay.example.org/cuevane");
  d->drop();
  auto again = desktop();
  ASSERT_TRUE(again->send(make_resume_session(created.session_id, created.resume_token)));
  EXPECT_EQ(next(*again, "session_resumed").session.public_url, "https://relay.example.org/cuevane");
}

std::string get(const std::string& path, const std::string& extra_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + extra_headers + "\r\n";
}
// Matches the name in this exact spelling at the start of a line. A hit beyond the blank line
// belongs to the body and gives an empty string. The 4 covers the line break, the colon and the
// space, so ETag skips 8 characters.
std::string header_of(const std::string& response, const std::string& name) {
  auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > response.find("\r\n\r\n")) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// The requests go out as raw text, so a path with .. reaches the relay as written instead of being
// resolved by a client first.
TEST_F(RelayServerTest, ThePhoneRemoteIsServedUnderAStrictPolicy) {
  start();
  auto page = raw_exchange(relay_.port(), get("/remote"));
  ASSERT_EQ(status_of(page), 200) << page;
  EXPECT_EQ(header_of(page, "Content-Type"), "text/html; charset=utf-8");
  auto policy = header_of(page, "Content-Security-Policy");
  for (const char* part : {"default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << policy;
  // Rules out keywords such as 'unsafe-inline' and 'unsafe-eval', which would let inline or
  // evaluated script run despite script-src 'self'.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(header_of(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.find("<script type=\"module\" src=\"remote/js/main.js\"></script>"), std::string::npos);

  auto script = raw_exchange(relay_.port(), get("/remote/js/main.js"));
  ASSERT_EQ(status_of(script), 200);
  EXPECT_EQ(header_of(script, "Content-Type"), "text/javascript; charset=utf-8");
  auto etag = header_of(script, "ETag");
  ASSERT_FALSE(etag.empty());
  auto again = raw_exchange(relay_.port(), get("/remote/js/main.js", "If-None-Match: " + etag + "\r\n"));
  EXPECT_EQ(status_of(again), 304) << again;
  EXPECT_EQ(status_of(raw_exchange(relay_.port(), get("/remote/style.css", "If-None-Match: \"x\"\r\n"))), 200);

  // The page names its script relative to itself: from /remote that is /remote/js/main.js, but
  // from /remote/ it would be /remote/remote/js/main.js. The redirect brings the browser to the
  // form that works.
  auto slash = raw_exchange(relay_.port(), get("/remote/"));
  EXPECT_EQ(status_of(slash), 308);
  // A relative target also holds behind a path prefix: from /x/remote/ it leads to /x/remote.
  EXPECT_EQ(header_of(slash, "Location"), "../remote");
  for (const char* missing : {"/remote/js/nope.js", "/remote/../v1/health", "/remotes", "/remote/tests/logic/x.js"}) {
    auto r = raw_exchange(relay_.port(), get(missing));
    EXPECT_EQ(status_of(r), 404) << missing;
    EXPECT_EQ(body_of(r).value("error", ""), "not_found") << missing;
  }
  auto posted = raw_exchange(relay_.port(), post("/remote", "{}"));
  EXPECT_EQ(status_of(posted), 405);
  EXPECT_EQ(header_of(posted, "Allow"), "GET");
}

// The wrong token and the unknown session id get the same code, so the answer does not tell which
// part was wrong. After the window even the right pair is refused, and the watch's token has gone
// with the session.
TEST_F(RelayServerTest, ResumeNeedsTheRightTokenWithinTheResumeWindow) {
  start({"--resume-window", "0.3"});
  auto p = paired();
  p.desktop->drop();
  auto d = desktop();
  std::string wrong = p.session.resume_token;
  // Changes the last character to one that surely differs, keeping length and alphabet: A becomes
  // B, anything else becomes A.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  for (const auto& [id, token] :
       {std::pair{p.session.session_id, wrong}, std::pair{std::string("nope"), p.session.resume_token}}) {
    ASSERT_TRUE(d->send(make_resume_session(id, token)));
    EXPECT_EQ(next(*d, "error").code, "session_not_found");
  }
  std::this_thread::sleep_for(700ms);  // past the resume window: the session is gone
  ASSERT_TRUE(d->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  EXPECT_EQ(next(*d, "error").code, "session_not_found");
  auto r = watch()->send(p.token, cmd("x"));
  EXPECT_EQ(r->status, 401);
}

// Both desktops drop at about the same time. After 0.8 s the unpaired session is past its window
// of 0.3 s and gone, while the paired one is still well within its 30 s.
TEST_F(RelayServerTest, ASessionNoWatchPairedWithEndsSoonAfterItsDesktopLeaves) {
  start({"--resume-window", "30", "--unpaired-resume-window", "0.3"});
  auto p = paired();
  auto lone = desktop();
  auto unpaired = create_session(*lone);
  p.desktop->drop();
  lone->drop();
  std::this_thread::sleep_for(800ms);
  auto d = desktop();
  ASSERT_TRUE(d->send(make_resume_session(unpaired.session_id, unpaired.resume_token)));
  EXPECT_EQ(next(*d, "error").code, "session_not_found");
  ASSERT_TRUE(d->send(make_resume_session(p.session.session_id, p.session.resume_token)));
  EXPECT_TRUE(next(*d, "session_resumed").session.watch_paired);  // the paired one waits its full window
}

// The cases run in order on one session: the first three failures must leave the code usable, the
// fourth uses it up, and the fifth shows that it works just once.
TEST_F(RelayServerTest, PairingCodesAreSingleUseWrongOrMalformedCodesAreRefused) {
  start();
  auto d = desktop();
  auto s = create_session(*d);
  auto w = watch();
  // The live code could by chance be 000000; then the other value is taken, so the guess is wrong
  // for certain.
  std::string wrong = s.pairing_code == "000000" ? "000001" : "000000";
  struct Case {
    std::string code;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {wrong, 403, "invalid_pairing_code"},
      {"12a456", 400, "invalid_request"},
      {"1234567", 400, "invalid_request"},
      {s.pairing_code.substr(0, 3) + " " + s.pairing_code.substr(3), 200, ""},  // as the page shows it
      {s.pairing_code, 403, "invalid_pairing_code"},                            // used once already
  };
  for (const auto& c : cases) {
    auto r = w->pair(c.code);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << c.code << " " << r->raw_body;
    if (c.status != 200) {
      EXPECT_EQ(r->body.value("error", ""), c.error);
      EXPECT_FALSE(r->body.value("message", "").empty());
    } else {
      EXPECT_EQ(r->body.value("sessionId", ""), s.session_id);
      // The default is 0LL because value returns the type of its default: current Unix time in
      // milliseconds does not fit a 32-bit int.
      EXPECT_EQ(r->body.value("expiresAt", 0LL), s.expires_at);
    }
  }
}

// An unpaired session ends when its code does, here after 0.2 s, although the session could last 1
// s. A paired one runs its full second.
TEST_F(RelayServerTest, UnusedPairingCodesAndOldSessionsExpire) {
  start({"--pairing-code-ttl", "0.2", "--session-ttl", "1"});
  auto d = desktop();
  auto s = create_session(*d);
  EXPECT_LE(s.pairing_code_expires_at - unix_millis_now(), 250);
  auto ended = next(*d, "session_ended");
  EXPECT_EQ(ended.reason, "pairing_code_expired");
  EXPECT_EQ(ended.session.session_id, s.session_id);
  EXPECT_EQ(watch()->pair(s.pairing_code)->status, 403);

  // A paired session still ends at expiresAt, and its watch token with it.
  auto p = paired();
  EXPECT_EQ(next(*p.desktop, "session_ended").reason, "expired");
  EXPECT_GE(unix_millis_now(), p.session.expires_at - 50);
  EXPECT_EQ(watch()->send(p.token, cmd("late"))->status, 401);
}

// The first client sends nothing; the second announces a body of 50 bytes and sends one. The relay
// ends both connections with no answer, which is why an empty string is expected.
TEST_F(RelayServerTest, ClientsThatSendNothingAreClosed) {
  start({"--request-timeout", "0.3"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(relay_.port(), ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // closed by the relay, not by our 3 s read timeout
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(relay_.port(), "POST /v1/watch/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

// Three wrong codes from the first address and one each from the second and third make up the five
// of the relay-wide budget. After that the second address is refused even with the right code,
// while five fresh addresses get one try each.
TEST_F(RelayServerTest, FailedPairingsAreLimitedPerAddressAndRelayWide) {
  start({"--trust-forwarded-for", "--pair-attempts", "3", "--pair-failures-global", "5"});
  auto d = desktop();
  auto s = create_session(*d);
  std::string wrong = s.pairing_code == "000000" ? "000001" : "000000";
  // The address under test is the last entry of the header. The one before it is the same in each
  // attempt and would merge the clients into one if it counted.
  auto attempt = [&](const std::string& from, const std::string& code) {
    return raw_exchange(relay_.port(), post(std::string(kPairPath), json{{"pairingCode", code}}.dump(),
                                            "X-Forwarded-For: 203.0.113.9, " + from + "\r\n"));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(attempt("198.51.100.1", wrong)), 403);
  auto blocked = attempt("198.51.100.1", s.pairing_code);  // even the right code, once blocked
  EXPECT_EQ(status_of(blocked), 429);
  EXPECT_EQ(body_of(blocked).value("error", ""), "too_many_attempts");
  EXPECT_GT(body_of(blocked).value("retryAfterSeconds", 0), 0);
  EXPECT_NE(blocked.find("Retry-After: "), std::string::npos);

  // Another address still has its budget, until the relay-wide budget (5) is spent; then
  // addresses that failed wait, while one that never failed still gets a try (a second budget
  // of 5 such tries), so an attacker cannot lock everyone out cheaply.
  EXPECT_EQ(status_of(attempt("198.51.100.2", wrong)), 403);
  EXPECT_EQ(status_of(attempt("198.51.100.3", wrong)), 403);
  EXPECT_EQ(status_of(attempt("198.51.100.2", s.pairing_code)), 429);
  for (int i = 10; i < 15; ++i) EXPECT_EQ(status_of(attempt("198.51.100." + std::to_string(i), wrong)), 403);
  EXPECT_EQ(status_of(attempt("198.51.100.99", s.pairing_code)), 429);  // both budgets spent
}

// Four addresses spend the relay-wide budget of 4 with one failure each. One of them is then
// refused even with the right code; that try does not use the code up, so a fresh address can
// still pair with it.
TEST_F(RelayServerTest, AnAddressThatNeverFailedPairsWhileTheRelayWideBudgetIsSpent) {
  start({"--trust-forwarded-for", "--pair-failures-global", "4"});
  auto d = desktop();
  auto s = create_session(*d);
  std::string wrong = s.pairing_code == "000000" ? "000001" : "000000";
  auto attempt = [&](const std::string& from, const std::string& code) {
    return status_of(raw_exchange(relay_.port(), post(std::string(kPairPath), json{{"pairingCode", code}}.dump(),
                                                      "X-Forwarded-For: " + from + "\r\n")));
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("198.51.100." + std::to_string(i), wrong), 403);
  EXPECT_EQ(attempt("198.51.100.0", s.pairing_code), 429);
  EXPECT_EQ(attempt("192.0.2.7", s.pairing_code), 200);
}

TEST_F(RelayServerTest, AProxyNamesTheClientWithItsOwnLastEntryWrittenInOneForm) {
  start({"--trust-forwarded-for", "--pair-attempts", "2"});
  auto d = desktop();
  auto s = create_session(*d);
  std::string wrong = s.pairing_code == "000000" ? "000001" : "000000";
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // All of them name 198.51.100.7 (or try to): its budget of two failures is spent once, not
  // once per spelling or per header line the client adds.
  const Case cases[] = {
      {"the proxy's entry", "X-Forwarded-For: 198.51.100.7\r\n", 403},
      {"a line of the client's before the proxy's",
       "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 203.0.113.5, 198.51.100.7\r\n", 403},
      {"spent", "X-Forwarded-For: 198.51.100.7\r\n", 429},
      {"IPv4-mapped, in brackets, with a port", "X-Forwarded-For: [::ffff:198.51.100.7]:443\r\n", 429},
      {"a leading zero", "X-Forwarded-For: 198.51.100.07\r\n", 400},
      {"hexadecimal", "X-Forwarded-For: 0xc6.51.100.7\r\n", 400},
      {"another client", "X-Forwarded-For: 192.0.2.1\r\n", 403},
  };
  // The rows share one relay, so their order counts: the first two fail as the same client and
  // spend its budget of 2, and the next two name it again in two spellings and get 429. The last
  // row is a different client and still has its own budget.
  for (const auto& c : cases) {
    auto r = raw_exchange(relay_.port(), post(std::string(kPairPath), json{{"pairingCode", wrong}}.dump(), c.headers));
    EXPECT_EQ(status_of(r), c.status) << c.what << "\n" << r.substr(0, 300);
    // An entry that could be read in more than one way is refused outright. Some parsers take a
    // leading zero for octal, so 010 could mean 8 or 10.
    if (c.status == 400) {
      EXPECT_EQ(body_of(r).value("error", ""), "malformed_request") << c.what;
    }
  }
}

// The first three attempts come from an address that is not on the proxy list, so the different
// names they give are ignored and the failures add up against the caller: two, then 429. The
// listed proxy's header is believed, and each client it names has its own budget.
TEST_F(RelayServerTest, OnlyTheTrustedProxysConnectionsNameTheirClient) {
  start({"--trusted-proxies", "127.0.0.1", "--pair-attempts", "2"});
  auto d = desktop();
  auto s = create_session(*d);
  std::string wrong = s.pairing_code == "000000" ? "000001" : "000000";
  auto attempt = [&](const char* source, const std::string& forwarded) {
    return status_of(raw_exchange(
        relay_.port(),
        post(std::string(kPairPath), json{{"pairingCode", wrong}}.dump(), "X-Forwarded-For: " + forwarded + "\r\n"),
        source));
  };
  // A client reaching the relay directly counts as itself, whatever it claims to be.
  EXPECT_EQ(attempt("127.0.0.2", "198.51.100.1"), 403);
  EXPECT_EQ(attempt("127.0.0.2", "198.51.100.2"), 403);
  EXPECT_EQ(attempt("127.0.0.2", "198.51.100.3"), 429);
  // Through the proxy, the client it names.
  EXPECT_EQ(attempt("127.0.0.1", "198.51.100.4"), 403);
  EXPECT_EQ(attempt("127.0.0.1", "198.51.100.5"), 403);
}

TEST_F(RelayServerTest, InvalidTokensAreRefused) {
  start();
  auto p = paired();
  auto other = paired();
  // Splits the token into session id and secret. The mixed case joins the id of one session to the
  // valid secret of another, which must not open either.
  auto dot = p.token.find('.');
  std::string tampered = p.token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const std::string tokens[] = {
      "",
      "garbage",
      tampered,
      p.token.substr(0, dot),                                              // session id alone
      p.token.substr(0, dot) + other.token.substr(other.token.find('.')),  // mixed sessions
      p.token + "x",
  };
  auto w = watch();
  for (const auto& t : tokens) {
    auto r = w->send(t, cmd("i1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 401) << t;
    EXPECT_EQ(r->body.value("error", ""), "invalid_token");
  }
  EXPECT_EQ(w->leave(tampered)->status, 401);
  // Nothing reached either desktop.
  EXPECT_FALSE(p.desktop->receive(200ms));
  EXPECT_FALSE(other.desktop->receive(50ms));
}

TEST_F(RelayServerTest, OversizedAndMalformedHttpRequestsGetJsonErrors) {
  start({"--max-body", "1024"});
  auto p = paired();
  struct Case {
    std::string request;
    int status;
    const char* error;
  };
  // With a valid token the command cases get past authorization and fail on their content:
  // START_PRESENTATION is refused in version 1 although version 2 has it, and the other commandId
  // is too long with its 19 characters.
  const std::string auth = "Authorization: Bearer " + p.token + "\r\n";
  const Case cases[] = {
      {post(std::string(kPairPath), "{\"pairingCode\":\"" + std::string(2000, '1') + "\"}"), 413, "body_too_large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431, "headers_too_large"},
      {"NONSENSE\r\n\r\n", 400, "malformed_request"},
      {post(std::string(kPairPath), "{not json"), 400, "invalid_json"},
      {post(std::string(kPairPath), "[1,2]"), 400, "invalid_json"},
      {post(std::string(kCommandPath), R"({"protocolVersion":1,"commandId":"a1","command":"START_PRESENTATION"})",
            auth),
       400, "invalid_request"},
      {post(std::string(kCommandPath),
            R"({"protocolVersion":2,"commandId":"waytoolongcommandid","command":"NEXT_SLIDE"})", auth),
       400, "invalid_request"},
      {"GET /v1/watch/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "method_not_allowed"},
      {"GET /v1/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "not_found"},
      {"GET /v1/desktop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 426, "upgrade_required"},
  };
  for (const auto& c : cases) {
    auto response = raw_exchange(relay_.port(), c.request);
    EXPECT_EQ(status_of(response), c.status) << c.request.substr(0, 60) << "\n" << response.substr(0, 300);
    EXPECT_EQ(body_of(response).value("error", ""), c.error) << response.substr(0, 300);
    EXPECT_NE(response.find("Content-Type: application/json"), std::string::npos);
  }
  // None of that disturbed the session.
  auto reply = send_async(p.token, cmd("ok1"));
  next(*p.desktop, "command");
  ASSERT_TRUE(p.desktop->send(make_ack({"ok1", "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(reply.get()->status, 200);
}

// A body whose end cannot be told must be refused, as two sides could split the stream at
// different places. That is 400 when the last coding is not chunked; gzip followed by chunked has
// a clear end but a coding the relay does not read, hence 501.
TEST_F(RelayServerTest, OnlyHttp11WithKnownFramingIsServedAndBadHandshakesGetJsonErrors) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* error;
  };
  // No session exists, so no code can match: a 403 with invalid_pairing_code proves that the relay
  // read and understood the body.
  const std::string pair_body = R"({"pairingCode":"000000"})";
  auto pair_with = [&](const std::string& headers, const std::string& body) {
    return "POST /v1/watch/pair HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n" + headers + "\r\n" + body;
  };
  // One chunk with its size in hexadecimal, then the closing chunk of size 0. The 24 bytes of
  // pair_body are announced as 18.
  auto chunk = [](const std::string& s) {
    std::ostringstream o;
    o << std::hex << s.size() << "\r\n" << s << "\r\n0\r\n\r\n";
    return o.str();
  };
  const std::string upgrade =
      "GET /v1/desktop HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  const Case cases[] = {
      {"HTTP/1.0", "GET /v1/health HTTP/1.0\r\n\r\n", 400, "malformed_request"},
      {"HTTP/1.0 kept alive", "GET /v1/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 400, "malformed_request"},
      {"last coding not chunked, with a length",
       pair_with("Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(pair_body.size()) + "\r\n", pair_body),
       400, "malformed_request"},
      {"chunked then gzip", pair_with("Transfer-Encoding: chunked, gzip\r\n", chunk(pair_body)), 400,
       "malformed_request"},
      {"gzip then chunked", pair_with("Transfer-Encoding: gzip, chunked\r\n", chunk(pair_body)), 501,
       "unsupported_transfer_coding"},
      {"chunked is read", pair_with("Transfer-Encoding: chunked\r\n", chunk(pair_body)), 403, "invalid_pairing_code"},
      {"handshake without a key", upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 400, "invalid_handshake"},
      {"handshake of another version",
       upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n", 426,
       "invalid_handshake"},
  };
  for (const auto& c : cases) {
    auto response = raw_exchange(relay_.port(), c.request);
    EXPECT_EQ(status_of(response), c.status) << c.what << "\n" << response.substr(0, 300);
    EXPECT_EQ(body_of(response).value("error", ""), c.error) << c.what << "\n" << response.substr(0, 300);
    EXPECT_NE(response.find("Content-Type: application/json"), std::string::npos) << c.what;
  }
  // The relay still serves.
  EXPECT_EQ(status_of(raw_exchange(relay_.port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            200);
}

// Trailer fields arrive after the body, when the head has long been read, and are held to the
// header limit as well, both for one huge field and for the sum of many.
TEST_F(RelayServerTest, AChunkedBodysTrailerIsHeldToTheHeaderLimitAndNeverEndsTheRelay) {
  start();
  const std::string body = R"({"pairingCode":"000000"})";
  auto with_trailer = [&](const std::string& trailer) {
    std::ostringstream o;
    o << "POST /v1/watch/pair HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      << std::hex << body.size() << "\r\n"
      << body << "\r\n0\r\n"
      << trailer << "\r\n";
    return o.str();
  };
  std::string many_fields;
  // Each field is about 1,008 bytes, so none is large by itself; the thousand together pass one
  // million bytes and test the limit on the sum.
  for (int i = 0; i < 1000; ++i) many_fields += "X-T" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string trailer;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"a small trailer is read", "X-Checksum: 1234\r\n", 403, "invalid_pairing_code"},
      {"one field of 70,000 bytes", "X-T: " + std::string(70'000, 'a') + "\r\n", 431, "headers_too_large"},
      {"a megabyte in small fields", many_fields, 431, "headers_too_large"},
  };
  for (const auto& c : cases) {
    auto response = raw_exchange(relay_.port(), with_trailer(c.trailer));
    EXPECT_EQ(status_of(response), c.status) << c.what << "\n" << response.substr(0, 300);
    EXPECT_EQ(body_of(response).value("error", ""), c.error) << c.what;
    // With WNOHANG waitpid returns 0 as long as the child runs; getting the process id back would
    // mean that it has ended.
    EXPECT_EQ(waitpid(relay_.pid(), nullptr, WNOHANG), 0) << "the relay ended after: " << c.what;
  }
  EXPECT_EQ(status_of(raw_exchange(relay_.port(), "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            200);
}

// The errors leave the connection open: all the cases and the session after them use one socket.
// An oversized message is different and closes it, though it does not end the session.
TEST_F(RelayServerTest, MalformedDesktopMessagesGetErrorsAndOversizedOnesCloseTheSocket) {
  start({"--max-message", "1024"});
  auto d = desktop();
  struct Case {
    std::string text;
    const char* code;
  };
  // The ack and end_session rows need a connection without a session and so run before
  // create_session. An ack with an unknown status, sent once there is a session, gives
  // invalid_message instead.
  const Case cases[] = {
      {"not json", "invalid_json"},
      {"[1]", "invalid_json"},
      {R"({"type":"fly"})", "unknown_type"},
      {R"({"kind":"ack"})", "unknown_type"},
      {R"({"type":"ack","commandId":"a1","status":"executed"})", "no_session"},
      {R"({"type":"end_session"})", "no_session"},
      {R"({"type":"resume_session","sessionId":1})", "invalid_message"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d->send(c.text));
    auto e = next(*d, "error");
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_FALSE(e.message.empty());
  }
  auto s = create_session(*d);
  ASSERT_TRUE(d->send(R"({"type":"ack","commandId":"a1","status":"maybe"})"));
  EXPECT_EQ(next(*d, "error").code, "invalid_message");
  ASSERT_TRUE(d->send(make_ping()));
  next(*d, "pong");

  (void)d->send(R"({"type":"ping","pad":")" + std::string(4000, 'x') + "\"}");
  auto gone = d->receive(kWait);
  EXPECT_FALSE(gone);
  // receive also comes back empty after a timeout; closed is what shows that the relay hung up.
  EXPECT_TRUE(d->closed());
  // The session outlives its connection and can be resumed.
  auto d2 = desktop();
  ASSERT_TRUE(d2->send(make_resume_session(s.session_id, s.resume_token)));
  EXPECT_EQ(next(*d2, "session_resumed").session.pairing_code, s.pairing_code);
}

TEST_F(RelayServerTest, TwoSessionsNeverSeeEachOthersCommands) {
  start();
  auto a = paired();
  auto b = paired();
  ASSERT_NE(a.session.session_id, b.session.session_id);
  auto ra = send_async(a.token, cmd("same", "NEXT_SLIDE"));
  auto rb = send_async(b.token, cmd("same", "PREVIOUS_SLIDE"));
  auto ea = next(*a.desktop, "command");
  auto eb = next(*b.desktop, "command");
  EXPECT_EQ(ea.command.command, "NEXT_SLIDE");
  EXPECT_EQ(eb.command.command, "PREVIOUS_SLIDE");
  EXPECT_EQ(ea.session.session_id, a.session.session_id);
  // B's desktop cannot answer A's command, even with its commandId.
  ASSERT_TRUE(b.desktop->send(make_ack({"same", "failed", "FROM_B", std::nullopt})));
  // B's ack went out first: if acks were matched by commandId alone, it would answer A's command
  // and A's watch would see FROM_B.
  ASSERT_TRUE(a.desktop->send(make_ack({"same", "executed", std::nullopt, std::nullopt})));
  auto reply_a = ra.get();
  auto reply_b = rb.get();
  EXPECT_EQ(reply_a->body.value("status", ""), "executed");
  EXPECT_EQ(reply_b->body.value("errorCode", ""), "FROM_B");
  EXPECT_FALSE(a.desktop->receive(200ms));
  EXPECT_FALSE(b.desktop->receive(50ms));
}

TEST_F(RelayServerTest, LeavingEndingAndReplacingSessionsTellTheOtherSide) {
  start();
  {
    auto p = paired();
    EXPECT_EQ(watch()->leave(p.token)->status, 200);
    auto e = next(*p.desktop, "session_ended");
    EXPECT_EQ(e.reason, "watch_left");
    EXPECT_EQ(watch()->send(p.token, cmd("l1"))->status, 401);
  }
  {
    auto p = paired();
    auto waiting = send_async(p.token, cmd("e1"));
    next(*p.desktop, "command");
    ASSERT_TRUE(p.desktop->send(make_end_session()));
    EXPECT_EQ(next(*p.desktop, "session_ended").reason, "ended_by_desktop");
    // A request that was already waiting is told 410 because its session ended; one sent
    // afterwards gets 401, since its token is no longer valid.
    EXPECT_EQ(waiting.get()->status, 410);
    EXPECT_EQ(watch()->send(p.token, cmd("e2"))->status, 401);
  }
  {
    // A new session on the same connection ends the old one first (a forced new code).
    auto p = paired();
    ASSERT_TRUE(p.desktop->send(make_create_session()));
    auto ended = next(*p.desktop, "session_ended");
    EXPECT_EQ(ended.reason, "replaced");
    EXPECT_EQ(ended.session.session_id, p.session.session_id);
    auto fresh = next(*p.desktop, "session_created");
    EXPECT_NE(fresh.session.session_id, p.session.session_id);
    EXPECT_EQ(watch()->send(p.token, cmd("n1"))->status, 401);
    EXPECT_EQ(watch()->pair(fresh.session.pairing_code)->status, 200);
  }
}

TEST_F(RelayServerTest, ShutdownTellsDesktopsAndExitsCleanly) {
  start();
  auto d = desktop();
  create_session(*d);
  EXPECT_EQ(relay_.stop(), 0);
  // Read after the relay was stopped: the event was sent before the process ended and can still be
  // taken from the socket.
  EXPECT_EQ(next(*d, "session_ended").reason, "relay_shutdown");
}

// With room for two waiting commands, p1 and p2 fill it and p3 gets 429. The refused duplicate
// takes no place, or p2 would have been turned away already.
TEST_F(RelayServerTest, TooManyWaitingCommandsAndDuplicatesAreRefused) {
  start({"--max-pending-commands", "2"});
  auto p = paired();
  auto r1 = send_async(p.token, cmd("p1"));
  // Until the desktop has p1, the relay may not hold it yet; sent earlier, the duplicate could
  // arrive first and be taken for the real one.
  next(*p.desktop, "command");
  // The same id for another command while it waits.
  auto dup = watch()->send(p.token, cmd("p1", "PREVIOUS_SLIDE"));
  // Unlike a repeat of the same command, a different one under a waiting id does not take the wait
  // over: the new request gets the 409, and p1 still gets its 200 below.
  EXPECT_EQ(dup->status, 409);
  auto r2 = send_async(p.token, cmd("p2"));
  next(*p.desktop, "command");
  EXPECT_EQ(watch()->send(p.token, cmd("p3"))->status, 429);
  for (const char* id : {"p1", "p2"})
    ASSERT_TRUE(p.desktop->send(make_ack({id, "executed", std::nullopt, std::nullopt})));
  EXPECT_EQ(r1.get()->status, 200);
  EXPECT_EQ(r2.get()->status, 200);
}

}  // namespace
}  // namespace cuevane::relay
