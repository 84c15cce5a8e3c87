#include "host/host_app.h"

#include <string>
#include <utility>

#include "protocol/messages.h"

namespace cuevane::host {
namespace {

constexpr const char* kProductName = "Cuevane";
constexpr const char* kShowItem = "show";
constexpr const char* kQuitItem = "quit";

}  // namespace

HostApp::HostApp(Shell& shell, DesktopActions& actions, HostAppOptions options)
    : shell_(shell),
      actions_(actions),
      lock_directory_(std::move(options.lock_directory)),
      // Service lines arrive on its threads; the page is reached on the UI thread only.
      sidecar_([post = shell.ui_poster(),
                this](const std::string& line) { post([this, line] { channel_.emit("sidecar-output", line); }); },
               std::move(options.sidecar)),
      commands_(actions, sidecar_, pool_, shell.ui_poster(),
                [this](TrayState state, const std::string& tooltip) {
                  return shell_.set_tray_status(state, tooltip.empty() ? kProductName : tooltip);
                }),
      channel_(shell, commands_) {}

Status HostApp::on_setup() {
  auto acquired = lock_directory_ ? acquire_app_lock(*lock_directory_) : acquire_app_lock();
  if (!acquired) return Err{acquired.error()};
  if (!acquired->has_value()) {
    // Another copy runs: end quietly without a tray item or a visible window.
    shell_.activate_application();
    shell_.request_exit(0);
    return Ok{};
  }
  lock_.emplace(std::move(**acquired));

  auto tray = shell_.create_tray(
      TrayConfig{"cuevane", kProductName, {{kShowItem, "Show Cuevane"}, {kQuitItem, "Quit"}}, kShowItem});
  if (!tray) return Err{tray.error()};
  show_and_activate();
  return Ok{};
}

void HostApp::show_and_activate() {
  if (shell_.has_main_window()) {
    (void)shell_.show_main_window();
    (void)shell_.focus_main_window();
  }
  shell_.activate_application();
}

void HostApp::shutdown_and_exit() {
  sidecar_.shutdown();
  shell_.request_exit(0);
}

void HostApp::on_window_close_requested() { shutdown_and_exit(); }

void HostApp::on_tray_menu_item(std::string_view id) {
  if (id == kQuitItem) shutdown_and_exit();
  if (id == kShowItem) show_and_activate();
}

void HostApp::on_tray_icon_event(const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Released) {
    show_and_activate();
  }
}

void HostApp::on_activated() { show_and_activate(); }

void HostApp::on_own_window_active(bool active) { actions_.set_own_window_active(active); }

// The commands the page was carrying out will never be answered by it: the service answers them
// now, and holds new ones until the reloaded page asks for the state.
void HostApp::on_page_gone() {
  (void)sidecar_.send_input("{\"type\":\"" + std::string(protocol::page_message::kPageGone) + "\"}");
}

void HostApp::on_exit_requested() { sidecar_.shutdown(); }

void HostApp::on_exit() { sidecar_.shutdown(); }

void HostApp::on_page_message(std::string_view text, PageReply reply) { channel_.on_message(text, std::move(reply)); }

}  // namespace cuevane::host
