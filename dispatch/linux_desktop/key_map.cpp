#include "dispatch/linux_desktop/key_map.h"

#include <X11/keysym.h>

namespace cuevane::dispatch::linux_desktop {
namespace {

struct KeyRow {
  std::uint16_t mac_key_code;
  KeySymValue keysym;
};

// The keys the engine sends, plus the neighbours a presentation remote could plausibly need.
constexpr KeyRow kKeys[] = {
    {124, XK_Right}, {123, XK_Left}, {125, XK_Down}, {126, XK_Up},   {53, XK_Escape},
    {36, XK_Return}, {11, XK_b},     {12, XK_q},     {49, XK_space}, {116, XK_Prior},
    {121, XK_Next},  {115, XK_Home}, {119, XK_End},  {96, XK_F5},    {35, XK_p},
};

struct ModifierRow {
  std::uint64_t mac_mask;
  KeySymValue keysym;
};

// CGEventFlags bits: Control 0x40000, Shift 0x20000, Option 0x80000, Command 0x100000.
// Control-like modifiers first, as a person would press them.
constexpr ModifierRow kModifiers[] = {
    {0x100000, XK_Control_L},
    {0x40000, XK_Control_L},
    {0x80000, XK_Alt_L},
    {0x20000, XK_Shift_L},
};

}  // namespace

std::optional<KeySymValue> keysym_for_mac_key_code(std::uint16_t key_code) {
  for (const KeyRow& row : kKeys) {
    if (row.mac_key_code == key_code) return row.keysym;
  }
  return std::nullopt;
}

std::vector<KeySymValue> modifier_keysyms(std::uint64_t modifiers) {
  std::vector<KeySymValue> keysyms;
  for (const ModifierRow& row : kModifiers) {
    if ((modifiers & row.mac_mask) == 0) continue;
    // Command and Control both map to Control; hold it once.
    bool already = false;
    for (KeySymValue held : keysyms) already = already || held == row.keysym;
    if (!already) keysyms.push_back(row.keysym);
  }
  return keysyms;
}

std::vector<KeySymValue> keysyms_sent() {
  std::vector<KeySymValue> keysyms;
  for (const KeyRow& row : kKeys) keysyms.push_back(row.keysym);
  for (const ModifierRow& row : kModifiers) {
    for (KeySymValue modifier : modifier_keysyms(row.mac_mask)) keysyms.push_back(modifier);
  }
  return keysyms;
}

}  // namespace cuevane::dispatch::linux_desktop
