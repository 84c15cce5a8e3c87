// Shell: the desktop application shell the host runs in (main window with the web page, tray
// item, native dialog, event loop). Product logic talks to it only through this interface; the
// GTK backend lives in gtk/, a recording double in host/tests/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host/tray_status.h"

namespace cuevane::host {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // The item a secondary click on the tray item (the middle button) activates, where the tray
  // allows it; empty for none.
  std::string secondary_activate_id;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

using UiPoster = std::function<void(std::function<void()> task)>;

// Answers one page call through the call's own reply (the text reply_text builds). UI thread, once.
using PageReply = std::function<void(const std::string& answer)>;

// What the shell calls. Every call arrives on the UI thread.
class ShellHandlers {
 public:
  virtual ~ShellHandlers() = default;
  // Once, when the event loop is ready and the main window exists (not yet shown). An error
  // abandons start-up with that text.
  virtual Status on_setup() = 0;
  virtual void on_window_close_requested() = 0;
  virtual void on_tray_menu_item(std::string_view id) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
  // The desktop asked to bring the application forward (a second start, the launcher).
  virtual void on_activated() = 0;
  // Whether a window of the application has the keyboard focus, each time that changes.
  virtual void on_own_window_active(bool /*active*/) {}
  // The page's web process ended unexpectedly; the shell loads the page again.
  virtual void on_page_gone() {}
  // The application is asked to end (any way), then ends; neither can be prevented.
  virtual void on_exit_requested() = 0;
  virtual void on_exit() = 0;
  // One message the page posted on the command channel (JSON text, unchecked). `reply` answers
  // it directly where the shell's channel can; when empty, the answer is a script run in the page.
  virtual void on_page_message(std::string_view text, PageReply reply) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Builds the application, runs the event loop with `handlers`, returns the exit status.
  virtual int run(ShellHandlers& handlers) = 0;

  // UI thread only.
  virtual Status create_tray(const TrayConfig& config) = 0;
  // Shows `state` in the tray item's image (where the tray allows it) and `tooltip` as its text.
  virtual Status set_tray_status(TrayState state, const std::string& tooltip) = 0;
  virtual bool has_main_window() = 0;
  virtual Status show_main_window() = 0;
  virtual Status focus_main_window() = 0;
  // Brings the application forward. In a copy that is not the first one running for this user,
  // asks the first copy to come forward instead.
  virtual void activate_application() = 0;
  virtual void request_exit(int status) = 0;
  // Runs script in the page (the channel's answers and events).
  virtual void evaluate_in_page(const std::string& script) = 0;
  // A warning dialog with OK and Cancel; `done` gets true for OK, later, on the UI thread.
  virtual void confirm(const std::string& title, const std::string& message, std::function<void(bool)> done) = 0;

  // A handle that any thread may call to run a task on the UI thread soon. It may outlive the
  // Shell; tasks posted after the event loop ended are dropped.
  virtual UiPoster ui_poster() = 0;
};

}  // namespace cuevane::host
