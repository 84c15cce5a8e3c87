#include "dispatch/x11/x_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "dispatch/x11/xkb_keyboard.h"

namespace cuevane::dispatch::x11 {
namespace {

// Held while a keycode is lent to a keysym the map lacks, so two posts never lend it at once.
std::mutex g_borrowed_key_mutex;
// How long a lent keycode keeps its keysym after the key: Chromium, for one, needs a good part of
// this to read the changed map.
constexpr std::chrono::milliseconds kBorrowedKeyHold{300};

// Modifiers down, the key down and up, modifiers up in reverse order. The caller holds
// lock_extension_lists().
void type_chord(Display* display, KeyCode key, const std::vector<KeyCode>& held) {
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  for (auto code = held.rbegin(); code != held.rend(); ++code) XTestFakeKeyEvent(display, *code, False, CurrentTime);
}

}  // namespace

bool XConnection::post_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  if (!has_xtest()) return false;
  const std::vector<KeyGroups>* keys = keyboard_keys();
  std::optional<KeyboardGroups> groups;
  if (keys) groups = read_xkb_groups(display_);
  if (!groups) return post_core_key_pair(keysym, modifiers);

  std::optional<KeyPlacement> key = place_keysym(*keys, keysym, groups->active);
  std::optional<unsigned> borrowed;
  if (!key) {
    // No group of any key types it: lend it a keycode that types nothing.
    borrowed = spare_keycode(*keys);
    if (!borrowed) return false;
    key = KeyPlacement{*borrowed, std::nullopt};
  }
  const int chord_group = key->group.value_or(groups->active);
  std::vector<KeyCode> held;
  for (unsigned long modifier : modifiers) {
    std::optional<KeyPlacement> at = place_keysym(*keys, modifier, chord_group);
    if (!at || at->group) return false;
    held.push_back(static_cast<KeyCode>(at->keycode));
  }

  // One borrowed keycode at a time, from its binding until the map is whole again.
  std::unique_lock borrowing(g_borrowed_key_mutex, std::defer_lock);
  if (borrowed) {
    borrowing.lock();
    bind_keycode(display_, *borrowed, keysym);
    XSync(display_, False);
  }
  {
    auto lists = lock_extension_lists();
    // The server reads each event with the group in force when it arrives: lock the key's group
    // for the chord only, then give the user theirs back.
    if (key->group) lock_xkb_group(display_, *key->group);
    type_chord(display_, static_cast<KeyCode>(key->keycode), held);
    if (key->group) lock_xkb_group(display_, groups->locked);
    XSync(display_, False);
  }
  if (borrowed) {
    // Programs read the changed map only when they next need it, maybe after the key: taking the
    // binding away at once would leave them a key that types nothing.
    std::this_thread::sleep_for(kBorrowedKeyHold);
    bind_keycode(display_, *borrowed, 0);
    XSync(display_, False);
  }
  return true;
}

bool XConnection::post_core_key_pair(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  const KeyCode key = XKeysymToKeycode(display_, keysym);
  if (key == 0) return false;
  std::vector<KeyCode> held;
  for (unsigned long modifier : modifiers) {
    const KeyCode code = XKeysymToKeycode(display_, modifier);
    if (code == 0) return false;
    held.push_back(code);
  }
  auto lists = lock_extension_lists();
  type_chord(display_, key, held);
  XSync(display_, False);
  return true;
}

}  // namespace cuevane::dispatch::x11
