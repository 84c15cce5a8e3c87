// Which client a trusted proxy names, in which form it counts, and which peers are trusted.
#include "relay/forwarded_for.h"

#include <gtest/gtest.h>

namespace cuevane::relay {
namespace {

TEST(ForwardedFor, TheProxysOwnLastEntryNamesTheClientInItsPlainForm) {
  struct Case {
    const char* what;
    std::vector<std::string_view> lines;
    std::optional<std::string> client;  // nullopt with valid false: refused
    bool valid = true;
  };
  const Case cases[] = {
      {"no header", {}, std::nullopt},
      {"one entry", {"198.51.100.7"}, "198.51.100.7"},
      {"appended to the client's list", {"192.0.2.1, 198.51.100.7"}, "198.51.100.7"},
      {"the proxy's line after the client's", {"192.0.2.1", " 198.51.100.7 "}, "198.51.100.7"},
      {"IPv4 with a port", {"198.51.100.7:4711"}, "198.51.100.7"},
      {"IPv6", {"2001:DB8::7"}, "2001:db8::7"},
      {"IPv6 in brackets with a port", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"IPv4-mapped IPv6", {"[::ffff:198.51.100.7]"}, "198.51.100.7"},
      {"a leading zero", {"198.51.100.07"}, std::nullopt, false},
      {"hexadecimal", {"0xc6.51.100.7"}, std::nullopt, false},
      {"one number", {"3325256711"}, std::nullopt, false},
      {"three parts", {"198.51.7"}, std::nullopt, false},
      {"an IPv6 zone", {"fe80::1%eth0"}, std::nullopt, false},
      {"not an address", {"unknown"}, std::nullopt, false},
      {"an empty last entry", {"198.51.100.7,"}, std::nullopt, false},
      {"an empty last line", {"198.51.100.7", ""}, std::nullopt, false},
      {"a bad port", {"198.51.100.7:http"}, std::nullopt, false},
      {"IPv4 in brackets", {"[198.51.100.7]"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = forwarded_client(c.lines);
    ASSERT_EQ(r.has_value(), c.valid) << c.what;
    if (r) {
      EXPECT_EQ(*r, c.client) << c.what;
    }
  }
}

TEST(ForwardedFor, OnlyTheListedProxiesAreTrusted) {
  RelayConfig config;
  auto prefixes = parse_address_prefixes("127.0.0.1, 10.1.0.0/17 ,2001:db8:5::/48");
  ASSERT_TRUE(prefixes) << prefixes.error();
  config.trusted_proxies = *prefixes;
  const std::pair<const char*, bool> peers[] = {
      {"127.0.0.1", true},   {"::ffff:127.0.0.1", true},   {"127.0.0.2", false},     {"10.1.127.255", true},
      {"10.1.128.0", false}, {"2001:db8:5:ffff::1", true}, {"2001:db8:6::1", false}, {"::1", false},
  };
  for (const auto& [peer, trusted] : peers) {
    EXPECT_EQ(trusts_forwarded_for(config, boost::asio::ip::make_address(peer)), trusted) << peer;
  }
  config.trust_forwarded_for = true;  // everyone
  EXPECT_TRUE(trusts_forwarded_for(config, boost::asio::ip::make_address("192.0.2.1")));

  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.1/x", "localhost", "10.0.0.07", "10.0.0.0/"}) {
    EXPECT_FALSE(parse_address_prefixes(bad)) << bad;
  }
}

}  // namespace
}  // namespace cuevane::relay
