#pragma once
// The next event a test desktop receives, which must be of `type`: shared by the relay's server and
// cluster tests so both report a wrong or missing event the same way.
#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

#include "relay/client/relay_clients.h"

namespace cuevane::relay {

inline DesktopEvent expect_next_event(DesktopClient& d, std::string_view type, std::chrono::milliseconds wait) {
  auto e = d.receive_event(wait);
  EXPECT_TRUE(e) << "waiting for " << type << ": " << e.error();
  if (!e) return {};
  EXPECT_EQ(e->type, type) << "code=" << e->code << " message=" << e->message << " reason=" << e->reason;
  return *e;
}

}  // namespace cuevane::relay
