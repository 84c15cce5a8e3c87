// HostApp: the host's start-up and lifecycle on top of a Shell: the single-instance lock, the
// tray item, the command channel, and stopping the desktop service on every way out.
// Every handler runs on the UI thread.
#pragma once

#include <filesystem>
#include <optional>

#include "host/app_lock.h"
#include "host/blocking_pool.h"
#include "host/commands.h"
#include "host/desktop_actions.h"
#include "host/page_channel.h"
#include "host/shell/shell.h"
#include "host/sidecar/sidecar_state.h"

namespace cuevane::host {

struct HostAppOptions {
  // Where the lock file goes; none: the user's lock folder (see lock_folder).
  std::optional<std::filesystem::path> lock_directory;
  SidecarOptions sidecar;
};

class HostApp final : public ShellHandlers {
 public:
  HostApp(Shell& shell, DesktopActions& actions, HostAppOptions options = {});

  Status on_setup() override;
  void on_window_close_requested() override;
  void on_tray_menu_item(std::string_view id) override;
  void on_tray_icon_event(const TrayIconEvent& event) override;
  void on_activated() override;
  void on_own_window_active(bool active) override;
  void on_page_gone() override;
  void on_exit_requested() override;
  void on_exit() override;
  void on_page_message(std::string_view text, PageReply reply = {}) override;

  SidecarState& sidecar() { return sidecar_; }
  bool holds_lock() const { return lock_.has_value(); }

 private:
  void show_and_activate();
  void shutdown_and_exit();

  Shell& shell_;
  DesktopActions& actions_;
  std::optional<std::filesystem::path> lock_directory_;
  SidecarState sidecar_;
  BlockingPool pool_;
  CommandTable commands_;
  PageChannel channel_;
  std::optional<AppLock> lock_;  // held for the rest of the run; dropping it deletes the file
};

}  // namespace cuevane::host
