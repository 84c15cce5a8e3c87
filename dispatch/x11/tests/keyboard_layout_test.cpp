// Placing a keysym on a keyboard map whatever group is active: the b key of "ru,us" types b only
// in its second group, and "ru" alone has no b at all.
#include "dispatch/x11/keyboard_layout.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace cuevane::dispatch::x11 {
namespace {

constexpr unsigned kKeyB = 56;
constexpr unsigned kKeyRight = 114;

// A few keys of a map: the letter key with one keysym per group, Right with a single group (every
// layout shares it), and two keycodes that type nothing.
std::vector<KeyGroups> keyboard(std::vector<KeySymValue> letter_groups) {
  return {{kKeyB, std::move(letter_groups)}, {93, {}}, {kKeyRight, {XK_Right}}, {200, {}}};
}

TEST(KeyboardLayout, KeysymsArePlacedInTheActiveGroupOrInAnotherOne) {
  struct Row {
    const char* layout;
    std::vector<KeySymValue> letter_groups;
    int active_group;
    KeySymValue keysym;
    std::optional<unsigned> keycode;
    std::optional<int> group;  // to lock while typing
  };
  const Row rows[] = {
      {"us", {XK_b}, 0, XK_b, kKeyB, std::nullopt},
      {"ru,us with ru active", {XK_Cyrillic_i, XK_b}, 0, XK_b, kKeyB, 1},
      {"ru,us with us active", {XK_Cyrillic_i, XK_b}, 1, XK_b, kKeyB, std::nullopt},
      {"ru,us with ru active, Right", {XK_Cyrillic_i, XK_b}, 0, XK_Right, kKeyRight, std::nullopt},
      // A key of one group reads it in every group.
      {"ru,us with us active, Right", {XK_Cyrillic_i, XK_b}, 1, XK_Right, kKeyRight, std::nullopt},
      {"ru", {XK_Cyrillic_i}, 0, XK_b, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    std::optional<KeyPlacement> placed = place_keysym(keyboard(row.letter_groups), row.keysym, row.active_group);
    ASSERT_EQ(placed.has_value(), row.keycode.has_value());
    if (!placed) continue;
    EXPECT_EQ(placed->keycode, *row.keycode);
    EXPECT_EQ(placed->group, row.group);
  }
}

// A key typing the keysym in the active group wins over an earlier key that has it elsewhere: no
// group is locked when none needs to be.
TEST(KeyboardLayout, TheActiveGroupIsPreferredOverLockingAnother) {
  const std::vector<KeyGroups> map{{30, {XK_Cyrillic_ef, XK_a}}, {38, {XK_a}}};
  std::optional<KeyPlacement> placed = place_keysym(map, XK_a, 0);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->keycode, 38U);
  EXPECT_EQ(placed->group, std::nullopt);
}

TEST(KeyboardLayout, GroupsBeyondAKeysOwnAreBroughtIntoRangeByItsRule) {
  KeyGroups key{10, {XK_a, XK_b}};
  EXPECT_EQ(effective_group(key, 3), 1);  // wraps
  key.range = GroupRange::kClamp;
  EXPECT_EQ(effective_group(key, 3), 1);
  key.first_level.push_back(XK_c);
  EXPECT_EQ(effective_group(key, 3), 2);
  key.range = GroupRange::kRedirect;
  key.redirect_group = 1;
  EXPECT_EQ(effective_group(key, 3), 1);
}

TEST(KeyboardLayout, TheSpareKeycodeIsTheHighestThatTypesNothing) {
  EXPECT_EQ(spare_keycode(keyboard({XK_Cyrillic_i})), 200U);
  EXPECT_EQ(spare_keycode({{kKeyB, {XK_b}}}), std::nullopt);
}

}  // namespace
}  // namespace cuevane::dispatch::x11
