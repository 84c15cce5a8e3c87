// What BlueZ does with notifications, and which subscribe/unsubscribe the helper hears of it.
#include "ble-peripheral/bluez/subscribers.h"

#include <gtest/gtest.h>

namespace cuevane::ble::bluez {
namespace {

using Log = std::vector<std::string>;

// Each case plays a sequence of BlueZ happenings and compares the announcements, "+" for
// subscribed and "-" for gone. In the first, B's write is ignored while A is the named device;
// once A is gone, B's next write announces it, a further write does not repeat it, and the end of
// notifications announces its leaving.
TEST(Subscribers, OnlyDevicesBlueZNamesOrThatWriteWhileUnnamedAreAnnounced) {
  // The device is empty for s and e, which concern notifications as a whole rather than one
  // device.
  struct Step {
    char what;  // a acquired, s started, e ended, g device gone, w wrote
    const char* device;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Log announced;
  };
  const Case cases[] = {
      {"AcquireNotify names the first; others stay unnamed until the named one leaves",
       {{'a', "A"}, {'w', "B"}, {'g', "A"}, {'w', "B"}, {'w', "B"}, {'e', ""}},
       {"+A", "-A", "+B", "-B"}},
      {"StartNotify names nobody: each writer becomes known, StopNotify ends them all",
       {{'s', ""}, {'w', "A"}, {'w', "B"}, {'g', "A"}, {'e', ""}},
       {"+A", "+B", "-A", "-B"}},
      {"no notifications at all: a write names nobody", {{'w', "A"}, {'g', "A"}}, {}},
      {"the same device acquiring again is announced again",
       {{'a', "A"}, {'a', "A"}, {'e', ""}, {'e', ""}},
       {"+A", "+A", "-A"}},
      {"the last one leaving ends the unnamed ones too", {{'a', "A"}, {'g', "A"}, {'e', ""}, {'w', "B"}}, {"+A", "-A"}},
      {"a device that is not known leaving changes nothing", {{'a', "A"}, {'g', "B"}, {'w', "B"}}, {"+A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log announced;
    // The callbacks write into announced, which is declared first and so outlives the object that
    // calls them.
    Subscribers subscribers([&](const CentralId& d) { announced.push_back("+" + d); },
                            [&](const CentralId& d) { announced.push_back("-" + d); });
    for (const auto& step : c.steps) {
      switch (step.what) {
        case 'a':
          subscribers.acquired(step.device);
          break;
        case 's':
          subscribers.started();
          break;
        case 'e':
          subscribers.ended();
          break;
        case 'g':
          subscribers.deviceGone(step.device);
          break;
        case 'w':
          subscribers.wrote(step.device);
          break;
      }
    }
    EXPECT_EQ(announced, c.announced);
  }
}

// A device is reached only if it is known and notifications are on. Acquiring makes A known but
// not B, and ending notifications cuts A off again.
TEST(Subscribers, NotificationsReachOnlyKnownDevicesWhileNotifying) {
  Subscribers subscribers([](const CentralId&) {}, [](const CentralId&) {});
  EXPECT_FALSE(subscribers.reaches("A"));
  subscribers.acquired("A");
  EXPECT_TRUE(subscribers.reaches("A"));
  EXPECT_FALSE(subscribers.reaches("B"));  // subscribed perhaps, but not the watch we know
  subscribers.ended();
  EXPECT_FALSE(subscribers.reaches("A"));
  EXPECT_FALSE(subscribers.notifying());
}

}  // namespace
}  // namespace cuevane::ble::bluez
