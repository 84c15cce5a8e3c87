// Where a keysym can be typed on the server's keyboard map, whatever layout and group are active.
// A program reads a key by its keycode and the active group: under "ru,us" the key that types b in
// the us group types a Cyrillic letter while ru is active, and under "ru" alone no key types b.
// Pure logic over a plain copy of the map; the X side reads the map and carries the plan out.
#pragma once

#include <optional>
#include <vector>

#include "dispatch/linux_desktop/key_map.h"

namespace cuevane::dispatch::x11 {

using linux_desktop::KeySymValue;

// How an active group beyond a key's own groups is brought into range (XKB's group info).
enum class GroupRange { kWrap, kClamp, kRedirect };

// One keycode of the map: its first-level keysym in each of its groups (no groups: the keycode
// types nothing and is free to borrow).
struct KeyGroups {
  unsigned keycode = 0;
  std::vector<KeySymValue> first_level;
  GroupRange range = GroupRange::kWrap;
  int redirect_group = 0;  // for kRedirect
};

// How to type a keysym: a keycode, and the group to lock while it is typed when the active group
// does not give the keysym on that keycode.
struct KeyPlacement {
  unsigned keycode = 0;
  std::optional<int> group;
};

// The group a key reads while `active_group` is active.
int effective_group(const KeyGroups& key, int active_group);

// A keycode that types `keysym` at its first level: in the active group if any key does, else in
// another group (to be locked for the moment). None when no group of any key has it.
std::optional<KeyPlacement> place_keysym(const std::vector<KeyGroups>& map, KeySymValue keysym, int active_group);

// A keycode without groups, to bind a missing keysym to for the moment: the highest such, away
// from the keys of real keyboards. None when every keycode is taken.
std::optional<unsigned> spare_keycode(const std::vector<KeyGroups>& map);

}  // namespace cuevane::dispatch::x11
