// The phone remote's address for a session and whether a phone can reach it.
#include "hub/src/phone_remote.h"

#include <gtest/gtest.h>

namespace cuevane::hub {
namespace {

TEST(PhoneRemote, AddressFromTheRelaysPublicUrlElseFromTheAddressTheHubUses) {
  struct Case {
    const char* public_url;
    const char* relay_url;
    const char* remote;
  };
  // A public address wins over the relay address. Otherwise ws becomes http and wss becomes https,
  // and a trailing /v1/desktop is removed, so /cuevane/v1/desktop gives /cuevane/remote. The path
  // /custom/desktop is dropped whole. Another scheme or a missing host gives an empty string.
  const Case cases[] = {
      {"https://relay.example.org", "ws://127.0.0.1:8787", "https://relay.example.org/remote"},
      {"", "ws://127.0.0.1:8787", "http://127.0.0.1:8787/remote"},
      {"", "wss://relay.example.org/", "https://relay.example.org/remote"},
      {"", "wss://example.org/cuevane/v1/desktop", "https://example.org/cuevane/remote"},
      {"", "wss://relay.example/custom/desktop", "https://relay.example/remote"},
      {"", "ws://[::1]:8787", "http://[::1]:8787/remote"},
      {"", "http://relay.example.org", ""},
      {"", "ws://", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phone_remote_url(c.public_url, c.relay_url), c.remote) << c.public_url << " " << c.relay_url;
  }
}

TEST(PhoneRemote, OnlyAddressesOnThisComputerAreOutOfAPhonesReach) {
  for (const char* url : {"http://127.0.0.1:8787/remote", "http://localhost:8787/remote", "http://[::1]:8787/remote",
                          "http://LOCALHOST/remote", "http://0.0.0.0:8787/remote"}) {
    EXPECT_TRUE(loopback_only(url)) << url;
  }
  // The whole host must match, so localhost.example.org is not taken for localhost. A private
  // network address is still within a phone's reach.
  for (const char* url : {"http://192.168.1.20:8787/remote", "https://relay.example.org/remote",
                          "http://[fd00::5]:8787/remote", "https://localhost.example.org/remote"}) {
    EXPECT_FALSE(loopback_only(url)) << url;
  }
}

TEST(PhoneRemote, NoAddressOrNoCodeMeansNoQrCode) {
  // The result is a JSON null, not an object with empty members.
  EXPECT_TRUE(phone_remote_json("", "482913").is_null());
  EXPECT_TRUE(phone_remote_json("http://192.168.1.20:8787/remote", "").is_null());
  auto j = phone_remote_json("http://192.168.1.20:8787/remote", "482913");
  EXPECT_EQ(j["loopbackOnly"], false);
  // Version 3 or 4 at medium correction for an address of this length: small enough for any screen.
  EXPECT_LE(j["qrSize"].get<int>(), 33);
}

}  // namespace
}  // namespace cuevane::hub
