#include "dispatch/wayland/engine_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

#include "dispatch/linux_desktop/key_map.h"

namespace cuevane::dispatch::wayland {
namespace {

// The difference between xkb key codes and the evdev codes the protocol carries.
constexpr std::uint32_t kEvdevOffset = 8;

struct ContextFree {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapFree {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateFree {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

// The lowest key code whose first level (no modifier) gives `keysym` in the first layout.
std::optional<xkb_keycode_t> plain_code(xkb_keymap* keymap, Keysym keysym) {
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    if (count == 1 && syms[0] == keysym) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineKeymap> EngineKeymap::make() {
  // The environment's RMLVO defaults are the user's layout: exactly what must not matter here.
  std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return std::nullopt;
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, KeymapFree> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                   &std::free);
  if (!text) return std::nullopt;

  EngineKeymap result;
  result.text_ = text.get();
  for (linux_desktop::KeySymValue sent : linux_desktop::keysyms_sent()) {
    const auto keysym = static_cast<Keysym>(sent);
    std::optional<xkb_keycode_t> code = plain_code(keymap.get(), keysym);
    if (!code) return std::nullopt;
    result.codes_[keysym] = *code - kEvdevOffset;
    // What holding the key alone does to the modifier state: non-zero for modifier keys only.
    std::unique_ptr<xkb_state, StateFree> state(xkb_state_new(keymap.get()));
    if (!state) return std::nullopt;
    xkb_state_update_key(state.get(), *code, XKB_KEY_DOWN);
    const xkb_mod_mask_t mask = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    if (mask != 0) result.masks_[keysym] = mask;
  }
  return result;
}

std::optional<std::uint32_t> EngineKeymap::evdev_code(Keysym keysym) const {
  auto found = codes_.find(keysym);
  if (found == codes_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t EngineKeymap::modifier_mask(Keysym modifier) const {
  auto found = masks_.find(modifier);
  return found == masks_.end() ? 0 : found->second;
}

}  // namespace cuevane::dispatch::wayland
