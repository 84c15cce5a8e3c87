/*
 * Turns the reason input is blocked into words, for two readers: dispatches that need an Error and
 * the page that needs JSON. Both go through one lookup from platform and block to a constant
 * wording, so on Linux the error text and the notice detail are the same string. On macOS the
 * errors carry sentences of their own, while the notice takes its wording from the lookup. Nothing
 * is kept between calls: the JSON answer reads the desktop afresh each time.
 */
#include "dispatch/input_permission.h"

#include "protocol/error_codes.h"

namespace cuevane::dispatch {
namespace {

// The macOS errors bypass the wording table: this one is for a dispatch refused before a key, the
// next for a key that was already posted.
constexpr std::string_view kMacPermissionRequired =
    "Accessibility permission is not granted to Cuevane. Re-enable Cuevane "
    "in Accessibility Settings, then quit and reopen it.";
constexpr std::string_view kMacPermissionLost =
    "Accessibility permission not granted to Cuevane. macOS silently "
    "dropped the key event. Grant Accessibility access, then quit and reopen Cuevane.";

// The wordings hold views into string literals, which live as long as the process, so copies can
// be returned freely. A replacement text built at run time would leave those views dangling.
constexpr InputPermissionWords kNotGranted{
    "not_granted", "Allow slide control",
    "Cuevane needs Accessibility permission to control presentations. Grant Accessibility access, then quit and "
    "reopen Cuevane.",
    true};
// Entries that leave out the fourth value keep can_request false, so the page is told that asking
// the system cannot lift the block.
constexpr InputPermissionWords kNoDisplay{
    "no_display", "No display to control",
    "Cuevane cannot reach an X display, so it cannot send slide keys. Open Cuevane from your desktop session (the "
    "DISPLAY variable must name the screen you present on), then try again."};
constexpr InputPermissionWords kNoXTest{
    "no_xtest", "Key input is switched off",
    "The X display has no XTEST extension, so Cuevane cannot send slide keys. Turn XTEST on for this X server (it "
    "is on by default; remote and virtual displays may leave it off), then quit and reopen Cuevane."};
constexpr InputPermissionWords kWayland{
    "wayland", "Wayland session",
    "This is a Wayland session, where Cuevane cannot send keys to other apps. Log out, choose an X11 (Xorg) "
    "session at the login screen, then open Cuevane again."};
// Wayland: the desktop decides who may type into other apps; the cures are its portal or its
// login screen, and on GNOME and KDE the user's own consent.
constexpr InputPermissionWords kNoWaylandKeyboard{
    "no_wayland_keyboard", "No way to send keys",
    "This Wayland desktop offers neither the remote desktop portal nor a virtual keyboard, so Cuevane cannot send "
    "slide keys. Install xdg-desktop-portal with your desktop's portal (xdg-desktop-portal-gnome or "
    "xdg-desktop-portal-kde), or choose an X11 (Xorg) session at the login screen, then quit and reopen Cuevane."};
constexpr InputPermissionWords kConsentNeeded{
    "consent_needed", "Allow slide control",
    "This Wayland desktop lets Cuevane send slide keys only with your permission. Click Allow, then accept the "
    "desktop's remote control request.",
    true};
constexpr InputPermissionWords kConsentRefused{
    "consent_refused", "Slide control not allowed",
    "The desktop's remote control request was declined, so Cuevane cannot send slide keys. Click Allow to ask "
    "again, then accept the request.",
    true};
constexpr InputPermissionWords kSessionClosed{
    "session_closed", "Slide control stopped",
    "The desktop ended Cuevane's remote control (it was turned off, the screen was locked or the desktop's portal "
    "restarted), so Cuevane cannot send slide keys. Click Allow to ask again.",
    true};
// The only wording without a cause; it reaches the page as a JSON null.
constexpr InputPermissionWords kLinuxUnknown{
    std::nullopt, "Slide control unavailable",
    "Cuevane cannot send keys on this desktop right now. Check that Cuevane runs in your desktop session, then "
    "quit and reopen it."};

}  // namespace

// The platform is tested before the block, so on macOS an empty block is fine and a set one is
// ignored.
InputPermissionWords input_permission_words(Platform platform, std::optional<InputBlock> block) {
  if (platform == Platform::kMacOS) return kNotGranted;
  if (!block) return kLinuxUnknown;
  switch (*block) {
    case InputBlock::kNoDisplay:
      return kNoDisplay;
    case InputBlock::kNoXTest:
      return kNoXTest;
    case InputBlock::kWayland:
      return kWayland;
    case InputBlock::kNoWaylandKeyboard:
      return kNoWaylandKeyboard;
    case InputBlock::kConsentNeeded:
      return kConsentNeeded;
    case InputBlock::kConsentRefused:
      return kConsentRefused;
    case InputBlock::kSessionClosed:
      return kSessionClosed;
    // This block has no Linux wording, so it leaves the switch and shares the general text below,
    // as would an enumerator added without a case.
    case InputBlock::kNotGranted:
      break;
  }
  return kLinuxUnknown;
}

Error input_permission_required(Platform platform, std::optional<InputBlock> block) {
  if (platform == Platform::kMacOS) return {protocol::kInputPermissionRequired, std::string(kMacPermissionRequired)};
  return {protocol::kInputPermissionRequired, std::string(input_permission_words(platform, block).detail)};
}

// Both errors carry the same code; only on macOS does the text tell a lost grant from a missing
// one.
Error input_permission_lost(Platform platform, std::optional<InputBlock> block) {
  if (platform == Platform::kMacOS) return {protocol::kInputPermissionRequired, std::string(kMacPermissionLost)};
  return input_permission_required(platform, block);
}

nlohmann::json describe_input_permission(DesktopSystem& system) {
  const Platform platform = system.platform();
  // Trust and block are two separate reads. If the block is gone by the second, Linux answers
  // trusted false with a null cause, the title "Slide control unavailable" and canRequest false.
  const bool trusted = system.is_process_trusted();
  nlohmann::json answer;
  answer["platform"] = platform == Platform::kLinux ? "linux" : "macos";
  answer["trusted"] = trusted;
  // The defaults put every key in the answer even when input is allowed, so a reader need not test
  // for missing ones.
  answer["cause"] = nullptr;
  answer["title"] = "";
  answer["detail"] = "";
  // Linux has no settings pane that grants input; the cures are outside Cuevane, but for a Wayland
  // desktop that asks the user (request_process_trust() starts its dialog).
  answer["canOpenSettings"] = platform == Platform::kMacOS;
  answer["canRequest"] = false;
  if (!trusted) {
    const InputPermissionWords words = input_permission_words(platform, system.input_block());
    // The cause may be empty, and dereferencing it then would be undefined; skipping the
    // assignment leaves the null set above. With kConsentRefused on Linux it becomes
    // "consent_refused", and canRequest turns true while canOpenSettings stays false.
    if (words.cause) answer["cause"] = std::string(*words.cause);
    answer["title"] = std::string(words.title);
    answer["detail"] = std::string(words.detail);
    answer["canRequest"] = words.can_request;
  }
  return answer;
}

}  // namespace cuevane::dispatch
