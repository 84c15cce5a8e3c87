// What someone who can read Redis or publish on it gains: no live pairing code, no forged node
// message run or believed.
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/tests/cluster_fixture.h"

namespace cuevane::relay {
namespace {

class RelayRedisSecurityTest : public RelayClusterTest {
 protected:
  // Every key with its value (strings) or fields and values (hashes), one a line.
  std::string dump_redis() {
    std::string out;
    std::istringstream keys(redis_->cli({"KEYS", "*"}));
    for (std::string key; std::getline(keys, key);) {
      if (key.empty()) continue;
      auto type = redis_->cli({"TYPE", key});
      out += key + " = ";
      if (type.rfind("hash", 0) == 0) out += redis_->cli({"HGETALL", key});
      if (type.rfind("string", 0) == 0) out += redis_->cli({"GET", key});
      out += "\n";
    }
    return out;
  }
  // The record of a session as Redis holds it (field -> value).
  std::map<std::string, std::string> record(const std::string& session_id) {
    std::map<std::string, std::string> fields;
    std::istringstream in(redis_->cli({"HGETALL", "cuevane:session:" + session_id}));
    for (std::string field, value; std::getline(in, field) && std::getline(in, value);) fields[field] = value;
    return fields;
  }
  void publish(const std::string& node, const std::string& message) {
    redis_->cli({"PUBLISH", "cuevane:node:" + node, message});
  }
  // A command request in the shape nodes of the previous release sent, unsealed.
  static std::string format1_request(const std::string& session_id, const std::string& from,
                                     const std::string& watch_hash, const std::string& command_id) {
    nlohmann::json m{{"type", "request"}, {"op", "submit"}, {"sid", session_id},
                     {"req", 7},          {"from", from},   {"wh", watch_hash}};
    m["cmd"] = {{"protocolVersion", 2}, {"commandId", command_id}, {"command", "NEXT_SLIDE"}};
    return m.dump();
  }
};

TEST_F(RelayRedisSecurityTest, RedisHoldsNoLivePairingCode) {
  start_nodes(2);
  auto d = desktop(0);
  ASSERT_TRUE(d->send(make_create_session()));
  auto s = next(*d, "session_created").session;
  auto held = dump_redis();
  EXPECT_NE(held.find("cuevane:session:"), std::string::npos) << held;
  EXPECT_EQ(held.find(s.pairing_code), std::string::npos) << "the code " << s.pairing_code << " is readable in:\n"
                                                          << held;
  // The other node, which only has Redis to go by, still shows the code when the desktop resumes
  // there, and pairs with it.
  d = desktop(1);
  ASSERT_TRUE(d->send(make_resume_session(s.session_id, s.resume_token)));
  EXPECT_EQ(next(*d, "session_resumed").session.pairing_code, s.pairing_code);
  auto r = watch(1)->pair(s.pairing_code);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->raw_body;
}

TEST_F(RelayRedisSecurityTest, AForgedRequestWithTheStoredWatchHashRunsNothing) {
  start_nodes(2);
  auto p = paired(1, 0);
  round_trip(p, 0, "s0");
  auto rec = record(p.session.session_id);
  ASSERT_FALSE(rec["watch"].empty());
  publish(rec["node"], format1_request(p.session.session_id, "intruder", rec["watch"], "forged"));
  auto e = p.desktop->receive_event(1500ms);
  EXPECT_FALSE(e) << "the desktop got a forged " << e->type << " " << e->command.command_id;
}

TEST_F(RelayRedisSecurityTest, AForgedReplyAnswersNoWatch) {
  start_nodes(2, {"--command-timeout", "2"});
  auto p = paired(1, 0);
  // The asking node's name, as any record it writes shows it.
  auto other = desktop(0);
  ASSERT_TRUE(other->send(make_create_session()));
  auto asking = record(next(*other, "session_created").session.session_id)["node"];
  ASSERT_FALSE(asking.empty());
  auto reply = send_async(0, p.token, cmd("real"));
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "real");  // waiting, and never answered
  for (int req = 1; req <= 32; ++req) {
    nlohmann::json forged{{"type", "reply"},
                          {"req", req},
                          {"from", "intruder"},
                          {"kind", 0},
                          {"ack", {{"commandId", "real"}, {"status", "executed"}}}};
    publish(asking, forged.dump());
  }
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 504) << "the watch believed " << r->raw_body;
}

}  // namespace
}  // namespace cuevane::relay

namespace cuevane::relay {
namespace {

// The payload of the first message on `channel` that contains `needle`, from redis-cli's output.
std::string message_with(const std::string& subscribed, const std::string& needle) {
  std::istringstream in(subscribed);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

TEST_F(RelayRedisSecurityTest, AReplayedOrAlteredNodeMessageRunsNothing) {
  start_nodes(2);
  auto p = paired(1, 0);
  auto holder = record(p.session.session_id)["node"];
  auto heard = std::async(std::launch::async, [&] {
    return redis_->cli({"SUBSCRIBE", "cuevane:node:" + holder}, 2500ms);
  });
  std::this_thread::sleep_for(500ms);
  round_trip(p, 0, "once");
  auto genuine = message_with(heard.get(), "once");
  ASSERT_FALSE(genuine.empty());
  // The same MAC on a changed text.
  std::string altered = genuine;
  altered.replace(altered.find("once"), 4, "twic");
  for (const auto& message : {genuine, altered}) {
    publish(holder, message);
    auto e = p.desktop->receive_event(1s);
    EXPECT_FALSE(e) << "the desktop got " << e->type << " " << e->command.command_id << " from " << message;
  }
  round_trip(p, 0, "after");
}

TEST_F(RelayRedisSecurityTest, DuringAnUpgradeTheMessagesOfThePreviousReleaseRunOnlyWhenAllowed) {
  start_nodes(2, {"--legacy-nodes"});
  auto p = paired(1, 0);
  round_trip(p, 0, "n0");  // sealed between nodes of this release all the same
  auto rec = record(p.session.session_id);
  // A node of the previous release asks in its own words, and hears back in them.
  auto heard = std::async(std::launch::async, [&] {
    return redis_->cli({"SUBSCRIBE", "cuevane:node:oldnode"}, 2500ms);
  });
  std::this_thread::sleep_for(500ms);
  publish(rec["node"], format1_request(p.session.session_id, "oldnode", rec["watch"], "old1"));
  EXPECT_EQ(next(*p.desktop, "command").command.command_id, "old1");
  ASSERT_TRUE(p.desktop->send(make_ack(executed("old1"))));
  EXPECT_NE(heard.get().find(R"({"ack":{"commandId":"old1","status":"executed"},"from":")" + rec["node"] +
                             R"(","kind":0,"req":7,"type":"reply"})"),
            std::string::npos);
}

class RelayRedisTlsTest : public RelayRedisSecurityTest {
 protected:
  testing::RedisOptions redis_options() const override { return {"tls-test-password", true}; }
};

TEST_F(RelayRedisTlsTest, NodesReachRedisOverTlsOnlyWhenTheyTrustItsCertificate) {
  start_nodes(2);
  auto p = paired(1, 0);
  round_trip(p, 0, "t1");
  round_trip(p, 1, "t2");
  // A node that takes the system's CAs, which never signed this throw-away certificate.
  auto flags = store_flags();
  flags.resize(flags.size() - 2);  // without --store-ca-file
  testing::RelayProcess untrusting;
  ASSERT_EQ(untrusting.start(CUEVANE_RELAY_BINARY, flags), "");
  DesktopClient d(kWait);
  ASSERT_TRUE(d.connect(RelayAddress{"127.0.0.1", untrusting.port()}));
  ASSERT_TRUE(d.send(make_create_session()));
  EXPECT_EQ(expect_next_event(d, "error", kWait).code, "relay_unavailable");
}

}  // namespace
}  // namespace cuevane::relay
