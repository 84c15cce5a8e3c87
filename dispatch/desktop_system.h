// DesktopSystem: every operating-system primitive the dispatch engine needs, and nothing else.
// The engine never includes a platform header and never sleeps directly; it goes through this.
//
// Threads: every method may be called concurrently from several dispatch worker threads and from
// the thread that lists targets; implementations keep no shared mutable state without a lock
// (the X11 backend opens one Display connection per call or per thread).
// Failures: lookups answer none or false; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuevane::dispatch {

// Outcome of one osascript run: either it could not start (start_error holds the system's text),
// or it completed with an exit status and the raw bytes of both streams.
struct ScriptResult {
  bool started = false;
  std::string start_error;  // display text of the operating-system error when !started
  int exit_status = -1;     // 0 is success; a signal death is reported as non-zero
  bool timed_out = false;   // started, but stopped (killed) at its time bound; exit_status is -1
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The operating system a backend drives. The engine keeps the macOS flows (AppleScript, System
// Events) for macOS and uses key-only flows and Linux wording where no script runner exists.
enum class Platform { kMacOS, kLinux };

// Why this process cannot post input to other applications.
enum class InputBlock {
  kNotGranted,  // macOS: the Accessibility grant is missing
  kNoDisplay,   // Linux: no X display could be opened
  kNoXTest,     // Linux: the X display lacks the XTEST extension
  kWayland,     // Linux: a Wayland session, where XTest reaches only X clients
  // Wayland sessions, which have their own backend:
  kNoWaylandKeyboard,  // neither the remote-desktop portal nor the virtual-keyboard protocol is offered
  kConsentNeeded,      // the remote-desktop portal is there, but the user has not allowed Cuevane yet
  kConsentRefused,     // the user (or the desktop) refused the remote-desktop request
  kSessionClosed,      // the desktop closed the allowed session (revoked, screen locked, portal restarted)
};

// What became of a key pair.
enum class KeyPost {
  kPosted,
  kNoEvents,         // the events could not be made (unknown key, no input extension)
  kNotActivated,     // the process's window did not become active in time, so nothing was typed
  kNoFocusedWindow,  // system-wide: no window has the keyboard focus, so the keys would go nowhere
};

// What a program's full-screen window (its slide show) did with a key, as the desktop reported it
// between the key and the answer.
struct ShowKeyResult {
  KeyPost posted = KeyPost::kNoEvents;
  bool watched = false;  // the backend watched the window; the facts below hold only then
  bool redrawn = false;  // a good part of the window was drawn anew
  bool closed = false;   // the window went away or left full screen
  bool ignored = false;  // the program took the key as the user's and drew nothing for it
};

// One top-level window of an app, as the desktop lists it.
struct AppWindowInfo {
  std::uint64_t id = 0;
  std::string title;
  bool fullscreen = false;
  bool active = false;  // it has the keyboard
};

// The name Cuevane's own app goes by as the app in front: the engine refuses to type into it.
inline constexpr std::string_view kHostAppName = "Cuevane";

// The app in front, as far as the system can tell (either may be unknown).
struct FrontmostApp {
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
};

struct RunningApplication {
  std::int32_t pid = 0;
  std::string name;  // localized name, may be empty
};

// Modifier masks in CoreGraphics' encoding (CGEventFlags); backends translate them.
inline constexpr std::uint64_t kModifierNone = 0;
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;
inline constexpr std::uint64_t kModifierCommandShift = kModifierCommand | kModifierShift;
inline constexpr std::uint64_t kModifierControlShift = kModifierControl | kModifierShift;

// The longest one script run may take. The service gives up on a watch command after 10 s; the
// page's answer must come before that, with its waits and the trip back.
// One dispatch's script runs share this bound.
inline constexpr std::chrono::milliseconds kScriptRunBound{5000};

class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;

  virtual Platform platform() const = 0;

  // Runs an AppleScript given as lines (one "-e" each), for at most `bound`. Real backends call
  // run_osascript().
  virtual ScriptResult run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) = 0;
  // The same within the bound of one script run of a dispatch.
  ScriptResult run_script(const std::vector<std::string>& lines) { return run_script(lines, kScriptRunBound); }

  // Whether the system can tell which app each window belongs to. Where it cannot (Wayland
  // desktops that offer no window list), no app can be found or brought forward: only the focused
  // window can be driven, and the listing offers nothing else.
  virtual bool sees_app_windows() { return true; }

  // The first running application with this bundle id, or none.
  virtual std::optional<RunningApplication> running_application(const std::string& bundle_id) = 0;
  virtual std::optional<std::string> frontmost_app_name() = 0;
  virtual std::optional<std::string> frontmost_app_bundle_id() = 0;
  // Both of the above from one look at the desktop: a command asks for both on its way to the key.
  virtual FrontmostApp frontmost_app() { return {frontmost_app_name(), frontmost_app_bundle_id()}; }
  // Brings the app's windows to the front; false when it is not running or activation failed.
  virtual bool activate_application(const std::string& bundle_id) = 0;

  // The app's top-level windows, the one the user had active last at the end; empty where the
  // desktop does not tell one window from another (macOS reaches tabs through AppleScript instead).
  virtual std::vector<AppWindowInfo> application_windows(const std::string& bundle_id) {
    (void)bundle_id;
    return {};
  }
  // Brings one of those windows to the front and waits (bounded) until it has the keyboard.
  virtual bool activate_window(std::uint64_t window) {
    (void)window;
    return false;
  }

  // Whether the app shows a full-screen window: a running slide show of the presentation programs
  // that present in a window of their own (LibreOffice Impress, PDF viewers).
  virtual bool app_shows_fullscreen_window(const std::string& bundle_id) = 0;

  // A key-down then key-up for one macOS virtual key code with a modifier mask (0 = none).
  // kPosted says the events went out; macOS reports no delivery beyond that.
  virtual KeyPost post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) = 0;
  virtual KeyPost post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) = 0;

  // Slide shows in a full-screen window of their own (LibreOffice Impress, PDF viewers). A backend
  // that cannot see into windows keeps these defaults: the show's look is unknown, and a key to it
  // is posted as to its process, unwatched.
  // Whether the app's full-screen window shows nothing but plain black or white (a blanked show);
  // none when there is no such window or it cannot be read.
  virtual std::optional<bool> show_is_blank(const std::string& bundle_id) {
    (void)bundle_id;
    return std::nullopt;
  }
  // A key pair to the process's full-screen window, watched until the window shows how it took it
  // (bounded; a fraction of a second when it does).
  virtual ShowKeyResult post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) {
    ShowKeyResult result;
    result.posted = post_key_pair_to_pid(pid, key_code, modifiers);
    return result;
  }

  // Whether this process may post input to other applications (macOS: AXIsProcessTrusted).
  virtual bool is_process_trusted() = 0;
  // Why it may not, or none when it may. Read for wording after is_process_trusted() said no.
  virtual std::optional<InputBlock> input_block() = 0;
  // The same, after asking the system to prompt the user when the grant is missing.
  virtual bool request_process_trust() = 0;

  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The backend for this session (on Linux: Wayland or X11, chosen from the environment). Never a
// test double.
std::unique_ptr<DesktopSystem> make_platform_desktop_system();

}  // namespace cuevane::dispatch
