/*
 * Reads the XKB map and group state of the core keyboard, and makes the two changes typing needs:
 * locking a group and rebinding a keycode. post_key_pair chooses a key from the map copied here
 * and the group state it reads for each post. Neither change waits for the server; the caller's
 * XSync does.
 */
#include "dispatch/x11/xkb_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace cuevane::dispatch::x11 {

std::optional<int> xkb_event_base(Display* display) {
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  // Passed in as the version compiled against, and overwritten with the server's.
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor) == 0) return std::nullopt;
  return event_base;
}

std::optional<std::vector<KeyGroups>> read_xkb_keys(Display* display) {
  // Asked for before the read, so that no change slips in between.
  constexpr unsigned int kMapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, kMapChanges, kMapChanges);
  XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
  if (xkb == nullptr) return std::nullopt;
  std::vector<KeyGroups> keys;
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    KeyGroups key;
    key.keycode = static_cast<unsigned>(keycode);
    const int groups = XkbKeyNumGroups(xkb, keycode);
    for (int group = 0; group < groups; ++group) {
      // A group of width 0 still gets an entry, so an index into first_level stays the group
      // number.
      key.first_level.push_back(XkbKeyGroupWidth(xkb, keycode, group) > 0 ? XkbKeySymEntry(xkb, keycode, 0, group)
                                                                          : NoSymbol);
    }
    const unsigned char info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        key.range = GroupRange::kClamp;
        break;
      case XkbRedirectIntoRange:
        key.range = GroupRange::kRedirect;
        key.redirect_group = XkbOutOfRangeGroupNumber(info);
        break;
      default:
        key.range = GroupRange::kWrap;
    }
    keys.push_back(std::move(key));
  }
  XkbFreeKeyboard(xkb, 0, True);
  return keys;
}

std::optional<KeyboardGroups> read_xkb_groups(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  // The first is the effective group, the second its locked part: with group 1 latched over locked
  // 0, keys are placed by 1 and 0 is what gets locked again.
  return KeyboardGroups{state.group, state.locked_group};
}

void lock_xkb_group(Display* display, int group) {
  XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned int>(group));
}

void bind_keycode(Display* display, unsigned keycode, KeySymValue keysym) {
  // Keysym 0 empties the keycode, which is how a lent one is taken back.
  KeySym symbols[1] = {keysym == 0 ? NoSymbol : static_cast<KeySym>(keysym)};
  XChangeKeyboardMapping(display, static_cast<int>(keycode), 1, symbols, 1);
}

}  // namespace cuevane::dispatch::x11
