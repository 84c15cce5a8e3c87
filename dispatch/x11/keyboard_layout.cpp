/*
 * Decides which keycode, and if need be which group, types a keysym on a copied keyboard map.
 * place_keysym() reads each key through effective_group(); spare_keycode() serves when no key has
 * the keysym.
 */
#include "dispatch/x11/keyboard_layout.h"

namespace cuevane::dispatch::x11 {

// The result indexes first_level only if the key has groups; callers must skip empty keys.
int effective_group(const KeyGroups& key, int active_group) {
  const int groups = static_cast<int>(key.first_level.size());
  if (groups == 0) return 0;
  if (active_group >= 0 && active_group < groups) return active_group;
  switch (key.range) {
    case GroupRange::kClamp:
      return active_group < 0 ? 0 : groups - 1;
    case GroupRange::kRedirect:
      return key.redirect_group >= 0 && key.redirect_group < groups ? key.redirect_group : 0;
    case GroupRange::kWrap:
      break;
  }
  // Adding `groups` brings a negative remainder into range: with two groups, both 3 and -1 give 1.
  return ((active_group % groups) + groups) % groups;
}

std::optional<KeyPlacement> place_keysym(const std::vector<KeyGroups>& map, KeySymValue keysym, int active_group) {
  std::optional<KeyPlacement> elsewhere;
  for (const KeyGroups& key : map) {
    if (key.first_level.empty()) continue;
    if (key.first_level[static_cast<std::size_t>(effective_group(key, active_group))] == keysym) {
      return KeyPlacement{key.keycode, std::nullopt};
    }
    // The first fallback is kept, but the scan goes on, as a later key may need no group lock.
    if (elsewhere) continue;
    for (std::size_t group = 0; group < key.first_level.size(); ++group) {
      if (key.first_level[group] == keysym) {
        elsewhere = KeyPlacement{key.keycode, static_cast<int>(group)};
        break;
      }
    }
  }
  return elsewhere;
}

std::optional<unsigned> spare_keycode(const std::vector<KeyGroups>& map) {
  std::optional<unsigned> spare;
  for (const KeyGroups& key : map) {
    if (key.first_level.empty() && (!spare || key.keycode > *spare)) spare = key.keycode;
  }
  return spare;
}

}  // namespace cuevane::dispatch::x11
