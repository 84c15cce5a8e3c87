#include "dispatch/linux_desktop/key_map.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "dispatch/linux_desktop/session.h"

namespace cuevane::dispatch::linux_desktop {
namespace {

TEST(KeyMap, EngineKeyCodesMapToTheirKeysyms) {
  const std::pair<std::uint16_t, KeySymValue> keys[] = {
      {124, XK_Right}, {123, XK_Left}, {53, XK_Escape}, {36, XK_Return},
      {11, XK_b},      {12, XK_q},     {96, XK_F5},     {35, XK_p},
  };
  for (auto [code, keysym] : keys) EXPECT_EQ(keysym_for_mac_key_code(code), keysym) << code;
  EXPECT_EQ(keysym_for_mac_key_code(0xFFFF), std::nullopt);
  EXPECT_EQ(keysym_for_mac_key_code(0), std::nullopt);  // "a" on macOS: not a key we send
}

TEST(KeyMap, CommandBecomesControlAndModifiersComeInPressOrder) {
  using Keysyms = std::vector<KeySymValue>;
  EXPECT_EQ(modifier_keysyms(0), Keysyms{});
  EXPECT_EQ(modifier_keysyms(0x100000), Keysyms{XK_Control_L});
  EXPECT_EQ(modifier_keysyms(0x120000), (Keysyms{XK_Control_L, XK_Shift_L}));
  EXPECT_EQ(modifier_keysyms(0x20000), Keysyms{XK_Shift_L});
  // Command and Control together still hold Control once.
  EXPECT_EQ(modifier_keysyms(0x140000), Keysyms{XK_Control_L});
  // Bits that are not modifiers we know (caps lock 0x10000, device bits) are ignored.
  EXPECT_EQ(modifier_keysyms(0x10000 | 0x2), Keysyms{});
}

TEST(Session, AWaylandDisplayOrAWaylandLoginMakesAWaylandSession) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland-0", nullptr, true}, {nullptr, "wayland", true},
      {"wayland-1", "x11", true},  // a nested compositor inside an X session drives its own clients
      {"", "x11", false},           {"", nullptr, false},
      {nullptr, "x11", false},      {nullptr, "Wayland", false},  // logind writes the type in lower case
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_wayland_session(c.wayland_display, c.session_type), c.wayland)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
  }
}

}  // namespace
}  // namespace cuevane::dispatch::linux_desktop
