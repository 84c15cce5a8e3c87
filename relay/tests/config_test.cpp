#include "relay/config.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

TEST(RelayArgs, DefaultsListenOnLoopback) {
  auto r = parse_relay_args({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.host, "127.0.0.1");
  EXPECT_EQ(r->config.port, 8787);
  EXPECT_FALSE(r->config.trust_forwarded_for);
}

TEST(RelayArgs, ReadsFlagsInBothSpellings) {
  auto r = parse_relay_args({"--listen", "0.0.0.0:0", "--threads=4", "--pairing-code-ttl", "0.25",
                             "--max-body", "1024", "--trust-forwarded-for", "--listen=[::1]:9000"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.host, "::1");
  EXPECT_EQ(r->config.port, 9000);
  EXPECT_EQ(r->config.threads, 4u);
  EXPECT_EQ(r->config.pairing_code_ttl, Millis{250});
  EXPECT_EQ(r->config.max_body, 1024u);
  EXPECT_TRUE(r->config.trust_forwarded_for);
  EXPECT_TRUE(parse_relay_args({"--help"})->help);
}

TEST(RelayArgs, StoreAddressDefaultsToMemoryAndReadsRedisUrls) {
  EXPECT_FALSE(parse_relay_args({})->config.store.shared());
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    unsigned db;
  };
  const Case cases[] = {
      {"redis://10.0.0.5:6380/2", "10.0.0.5", 6380, 2},
      {"redis://cache", "cache", 6379, 0},
      {"redis://[::1]:7000", "::1", 7000, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args({"--store", c.url});
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->config.store.host, c.host);
    EXPECT_EQ(r->config.store.port, c.port);
    EXPECT_EQ(r->config.store.db, c.db);
  }
}

TEST(RelayArgs, RejectsBadInputWithTheFlagNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  const Case cases[] = {
      {{"--listen", "8787"}, "--listen"},
      {{"--listen", "h:70000"}, "--listen port"},
      {{"--threads", "0"}, "--threads"},
      {{"--threads", "2.5"}, "--threads"},
      {{"--max-body", "abc"}, "--max-body"},
      {{"--command-timeout", "120"}, "--command-timeout"},
      {{"--pairing-code-ttl"}, "--pairing-code-ttl needs a value"},
      {{"--frobnicate"}, "unknown option"},
      {{"--store", "http://h:1"}, "--store"},
      {{"--store", "redis://:6379"}, "--store"},
      {{"--store", "redis://h:0"}, "--store"},
      {{"--store", "redis://h:1/x"}, "--store"},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace cuevane::relay
