/*
 * Checks the engine's keymap from the receiving side. The announced text is compiled with
 * xkbcommon, and the key codes and modifier masks that EngineKeymap reports are compared with what
 * the compiled map says about them.
 */
#include "dispatch/wayland/engine_keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "dispatch/linux_desktop/key_map.h"

namespace cuevane::dispatch::wayland {
namespace {

// The map as an application gets it: compiled from the text the keyboard announces.
struct ReceivedMap {
  ReceivedMap(const std::string& text)
      : context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref),
        keymap(xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS),
               xkb_keymap_unref) {}
  // Must stay declared before keymap: members are initialised in this order, and the keymap is
  // compiled with this context. A text that does not compile leaves keymap null.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap;
};

TEST(EngineKeymap, EveryKeyTheEngineSendsTypesItsOwnKeysymInTheAnnouncedMap) {
  std::optional<EngineKeymap> keymap = EngineKeymap::make();
  ASSERT_TRUE(keymap.has_value());
  ReceivedMap received(keymap->text());
  ASSERT_NE(received.keymap, nullptr) << "the announced text does not compile";
  for (linux_desktop::KeySymValue sent : linux_desktop::keysyms_sent()) {
    const auto keysym = static_cast<Keysym>(sent);
    std::optional<std::uint32_t> code = keymap->evdev_code(keysym);
    ASSERT_TRUE(code.has_value()) << keysym;
    const xkb_keysym_t* syms = nullptr;
    // The application adds the 8 that separates evdev codes from xkb codes, and reads level 1.
    ASSERT_EQ(xkb_keymap_key_get_syms_by_level(received.keymap.get(), *code + 8, 0, 0, &syms), 1) << keysym;
    // Reading syms[0] relies on the assertion above, which stops the test unless the key has
    // exactly one keysym.
    EXPECT_EQ(syms[0], keysym);
  }
  // A keysym without a key must give no code, not some other key's.
  EXPECT_EQ(keymap->evdev_code(XKB_KEY_Greek_alpha), std::nullopt);
}

TEST(EngineKeymap, ModifierKeysCarryTheirModifierBitsAndOtherKeysNone) {
  std::optional<EngineKeymap> keymap = EngineKeymap::make();
  ASSERT_TRUE(keymap.has_value());
  ReceivedMap received(keymap->text());
  // xkbcommon gives a modifier's index and the mask wants its bit: index 2 becomes 1u << 2, which
  // is 4.
  const auto bit = [&](const char* name) { return 1u << xkb_keymap_mod_get_index(received.keymap.get(), name); };
  EXPECT_EQ(keymap->modifier_mask(XKB_KEY_Control_L), bit(XKB_MOD_NAME_CTRL));
  EXPECT_EQ(keymap->modifier_mask(XKB_KEY_Shift_L), bit(XKB_MOD_NAME_SHIFT));
  EXPECT_EQ(keymap->modifier_mask(XKB_KEY_Alt_L), bit(XKB_MOD_NAME_ALT));
  EXPECT_EQ(keymap->modifier_mask(XKB_KEY_Right), 0u);
  EXPECT_EQ(keymap->modifier_mask(XKB_KEY_b), 0u);
}

}  // namespace
}  // namespace cuevane::dispatch::wayland
