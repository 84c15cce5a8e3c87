#include "dispatch/wayland/virtual_keyboard_channel.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "dispatch/linux_desktop/key_map.h"
#include "dispatch/wayland/wayland_roundtrip.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace cuevane::dispatch::wayland {

struct VirtualKeyboardChannel::Globals {
  wl_seat* seat = nullptr;
  std::uint32_t seat_capabilities = 0;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

namespace {

using Globals = VirtualKeyboardChannel::Globals;

void on_capabilities(void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
  static_cast<Globals*>(data)->seat_capabilities = capabilities;
}
void on_seat_name(void* /*data*/, wl_seat* /*seat*/, const char* /*name*/) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
  auto* globals = static_cast<Globals*>(data);
  // The first seat: a desktop has one; the virtual keyboard types into whatever it focuses.
  if (globals->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    wl_seat_add_listener(globals->seat, &kSeatListener, globals);
  } else if (globals->manager == nullptr &&
             std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}
void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The protocol's key time: milliseconds on one clock for every request of the keyboard.
std::uint32_t now_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The keymap text in a memory file, as the compositor maps it; empty on failure.
OwnedFd keymap_file(const std::string& text) {
  OwnedFd fd(::memfd_create("cuevane-keymap", MFD_CLOEXEC));
  if (!fd) return fd;
  const std::size_t size = text.size() + 1;  // the protocol's text ends with its NUL
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd.get(), text.c_str() + written, size - written);
    if (n <= 0) return OwnedFd();
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

std::unique_ptr<VirtualKeyboardChannel> VirtualKeyboardChannel::open() {
  // libwayland finds a socket name in XDG_RUNTIME_DIR and complains on stderr without it: there is
  // no compositor to reach then, and the tool's stderr is for its answer alone.
  const char* display_name = std::getenv("WAYLAND_DISPLAY");
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const bool absolute = display_name != nullptr && display_name[0] == '/';
  if (!absolute && (runtime_dir == nullptr || *runtime_dir == '\0')) return nullptr;
  std::optional<EngineKeymap> keymap = EngineKeymap::make();
  if (!keymap) return nullptr;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return nullptr;
  std::unique_ptr<VirtualKeyboardChannel> channel(new VirtualKeyboardChannel(display, std::move(*keymap)));
  if (!channel->connect_keyboard()) return nullptr;
  return channel;
}

VirtualKeyboardChannel::VirtualKeyboardChannel(wl_display* display, EngineKeymap keymap)
    : display_(display), globals_(std::make_unique<Globals>()), keymap_(std::move(keymap)) {}

VirtualKeyboardChannel::~VirtualKeyboardChannel() {
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (globals_->manager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(globals_->manager);
  if (globals_->seat != nullptr) wl_seat_destroy(globals_->seat);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  // Sends the destroy request, so the compositor drops the keyboard at once, not at the hang-up.
  (void)wl_display_flush(display_);
  wl_display_disconnect(display_);
}

bool VirtualKeyboardChannel::connect_keyboard() {
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, globals_.get());
  // The first round trip lists the globals, the second brings the seat's capabilities.
  if (!roundtrip_within(display_, kAnswerBound) || !roundtrip_within(display_, kAnswerBound)) return false;
  if (globals_->seat == nullptr || globals_->manager == nullptr) return false;
  seat_had_keyboard_ = (globals_->seat_capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;

  const OwnedFd keymap = keymap_file(keymap_.text());
  if (!keymap) return false;
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals_->manager, globals_->seat);
  if (keyboard_ == nullptr) return false;
  // libwayland sends a duplicate of the descriptor; ours closes with `keymap`.
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap.get(),
                                 static_cast<std::uint32_t>(keymap_.text().size() + 1));
  // A compositor that refuses us raises a protocol error here.
  if (!roundtrip_within(display_, kAnswerBound)) return false;
  made_at_ = std::chrono::steady_clock::now();
  return true;
}

KeyPost VirtualKeyboardChannel::send_keysym(Keysym keysym, std::uint64_t modifiers) {
  std::lock_guard lock(mutex_);
  if (lost_ || connection_lost()) return KeyPost::kNoEvents;
  std::optional<std::uint32_t> code = keymap_.evdev_code(keysym);
  if (!code) return KeyPost::kNoEvents;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> held;  // code and modifier bit, in press order
  for (linux_desktop::KeySymValue modifier : linux_desktop::modifier_keysyms(modifiers)) {
    std::optional<std::uint32_t> modifier_code = keymap_.evdev_code(static_cast<Keysym>(modifier));
    if (!modifier_code) return KeyPost::kNoEvents;
    held.emplace_back(*modifier_code, keymap_.modifier_mask(static_cast<Keysym>(modifier)));
  }
  wait_for_applications();

  // wlroots takes a virtual keyboard's modifier state from its modifiers request alone, so each
  // modifier key goes with the state it makes.
  std::uint32_t depressed = 0;
  for (const auto& [modifier_code, bit] : held) {
    press(modifier_code, true);
    depressed |= bit;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
  }
  press(*code, true);
  press(*code, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    press(it->first, false);
    depressed &= ~it->second;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
  }
  // Posted once the compositor has handled the events, in order, before anything sent later.
  if (!roundtrip_within(display_, kAnswerBound)) {
    lost_ = true;
    return KeyPost::kNoEvents;
  }
  return KeyPost::kPosted;
}

std::optional<InputBlock> VirtualKeyboardChannel::block() {
  std::lock_guard lock(mutex_);
  if (lost_ || connection_lost()) return InputBlock::kNoWaylandKeyboard;
  return std::nullopt;
}

void VirtualKeyboardChannel::press(std::uint32_t code, bool down) {
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

void VirtualKeyboardChannel::wait_for_applications() {
  if (seat_had_keyboard_) return;
  const auto ready_at = made_at_ + kNewSeatKeyboardSettle;
  const auto now = std::chrono::steady_clock::now();
  if (now < ready_at) std::this_thread::sleep_for(ready_at - now);
}

bool VirtualKeyboardChannel::connection_lost() {
  if (!connection_alive(display_)) lost_ = true;
  return lost_;
}

}  // namespace cuevane::dispatch::wayland
